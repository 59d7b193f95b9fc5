// Helpers of the end-to-end tests.
#include "e2e_support.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <regex>

namespace e2e {

// ---------------------------------------------------------------- arithmetic

namespace {

// Wide enough for the full product of two 64-bit values, which plain uint64_t arithmetic would cut
// to its low 64 bits.
typedef unsigned __int128 u128;

// Multiplies in 128 bits and reduces before narrowing, so the result is exact for any a and b and
// lies below m; m must not be 0.
uint64_t mul_mod(uint64_t a, uint64_t b, uint64_t m) { return (uint64_t)((u128)a * b % m); }

}  // namespace

// Square and multiply from the lowest exponent bit up: x runs through base, base^2, base^4 and so
// on, and result collects the powers whose bit is set. For 3^5 mod 7, bit 0 makes result 3, x goes
// 3, 2, 4, and bit 2 makes result 3 * 4 mod 7 = 5.
uint64_t power_mod(uint64_t base, uint64_t exponent, uint64_t modulus)
{
  // 1 % modulus rather than 1, so that modulus 1 gives 0 even for exponent 0. The modulus must not
  // be 0.
  uint64_t result = 1 % modulus, x = base % modulus;
  while (exponent != 0) {
    if (exponent & 1) result = mul_mod(result, x, modulus);
    x = mul_mod(x, x, modulus);
    exponent >>= 1;
  }
  return result;
}

// Trial division by the twelve witnesses settles small n; what remains must pass a Miller-Rabin
// round for each witness, and one failed round proves n composite.
bool is_prime(uint64_t n)
{
  static const uint64_t witnesses[] = {2, 3, 5, 7, 11, 13, 17, 19, 23, 29, 31, 37};
  if (n < 2) return false;
  // Returns true when n is itself one of the witnesses. Past this loop n is odd and larger than
  // 37, so n - 1 is even and no witness is 0 mod n.
  for (uint64_t w : witnesses)
    if (n % w == 0) return n == w;
  // Splits n - 1 into d * 2^s with d odd, for example 40 = 5 * 2^3 for n = 41.
  uint64_t d = n - 1;
  int s = 0;
  while ((d & 1) == 0) {
    d >>= 1;
    s++;
  }
  for (uint64_t w : witnesses) {
    uint64_t x = power_mod(w, d, n);
    // w^d being 1 or -1 already passes the round; otherwise one of the next squarings has to reach
    // -1.
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    // At most s - 1 squarings, as w^d itself was tested above. For n = 41 and w = 2, x starts at
    // 2^5 = 32 and the first squaring gives 1024 mod 41 = 40 = n - 1, so the round is passed.
    for (int r = 1; r < s && composite; r++) {
      x = mul_mod(x, x, n);
      if (x == n - 1) composite = false;
    }
    if (composite) return false;
  }
  return true;
}

// Works on |b| and moves the sign into the comparison. With base -3, exponent 5 and f = 61, 3^5 =
// 243 leaves 60 = f - 1, and indeed (-243 - 1) / -4 = 61.
bool divides_number(int base, unsigned exp, uint64_t f)
{
  // Widened to 64 bits before the negation, since the lowest int has no positive counterpart in
  // int.
  uint64_t magnitude = base < 0 ? (uint64_t)(-(int64_t)base) : (uint64_t)base;
  uint64_t r = power_mod(magnitude, exp, f);
  // b^p = 1 (mod f); for a negative base (p odd) that is |b|^p = -1
  return base > 0 ? r == 1 : r == f - 1;
}

bool divides_number_decimal(int base, unsigned exp, const std::string &decimal)
{
  // Admits digits alone, so a sign, a blank or a line end in the text already counts as malformed
  // and mpz_set_str gets a plain number.
  if (decimal.empty() || decimal.find_first_not_of("0123456789") != std::string::npos) return false;
  mpz_t f, b, r, bm1, g;
  mpz_inits(f, b, r, bm1, g, NULL);
  mpz_set_str(f, decimal.c_str(), 10);
  bool ok = false;
  // f = 0 would be a division by zero in the reductions below, and f = 1 divides everything; both
  // give false.
  if (mpz_cmp_ui(f, 1) > 0) {
    mpz_set_si(b, base);
    // mpz_mod never returns a negative value, so a negative base needs no case of its own: -3 mod
    // 61 becomes 58, and 58^5 mod 61 is 1.
    mpz_mod(b, b, f);
    mpz_powm_ui(r, b, exp, f);
    // f | (b^p - 1)/(b - 1) needs f | b^p - 1; a common factor with b - 1 is
    // impossible for f > |b - 1| unless f divides it, which is then excluded
    mpz_set_si(bm1, base - 1);
    // The gcd is not negative even when b - 1 is. For base 1 it is f itself, so the answer is
    // false.
    mpz_gcd(g, bm1, f);
    ok = mpz_cmp_ui(r, 1) == 0 && mpz_cmp_ui(g, 1) == 0;
  }
  // All paths after mpz_inits come through here, so the GMP numbers are released for a refused f
  // as well. The list has to end with NULL.
  mpz_clears(f, b, r, bm1, g, NULL);
  return ok;
}

// Divides f - 1 by 2p and takes the quotient if nothing remains: f = 61 with p = 5 gives 60 / 10 =
// 6. As 0 means "no", k = 0 (f = 1) is not a valid form. exp must not be 0.
uint64_t k_of_factor(unsigned exp, const std::string &decimal)
{
  if (decimal.empty() || decimal.find_first_not_of("0123456789") != std::string::npos) return 0;
  mpz_t f, q, rem;
  mpz_inits(f, q, rem, NULL);
  mpz_set_str(f, decimal.c_str(), 10);
  uint64_t k = 0;
  if (mpz_cmp_ui(f, 1) > 0) {
    mpz_sub_ui(f, f, 1);
    mpz_fdiv_qr_ui(q, rem, f, 2UL * exp);
    // A quotient of more than 64 bits would lose its upper part in the conversion, so it counts as
    // no result and k stays 0.
    if (mpz_sgn(rem) == 0 && mpz_sizeinbase(q, 2) <= 64) k = (uint64_t)mpz_get_ui(q);
  }
  mpz_clears(f, q, rem, NULL);
  return k;
}

// Turns the bit range into a range of k, strikes out the k whose f has a small prime factor, and
// tests the rest for divisibility and primality. The result is in ascending order because k only
// grows.
std::vector<uint64_t> prime_factors_by_brute_force(int base, unsigned exp, int bit_min, int bit_max)
{
  std::vector<uint64_t> found;
  // 2ULL makes the product 64 bits wide; in 32 bits it would overflow for exponents from 2^31 on.
  const uint64_t two_p = 2ULL * exp;
  const uint64_t f_low = 1ULL << bit_min, f_high = 1ULL << bit_max;  // f_low <= f < f_high
  // Rounds (f_low - 1) / 2p up to get the first k with f >= f_low. For exponent 1000117 and
  // bit_min 28, 268435455 / 2000234 is a little over 134, so k starts at 135. A low bound of 1
  // starts at k = 1, which keeps f = 1 out.
  const uint64_t k_first = f_low <= 1 ? 1 : (f_low - 1 + two_p - 1) / two_p;
  // Rounds down, the last k with 2kp + 1 <= f_high - 1.
  const uint64_t k_last = (f_high - 2) / two_p;
  // An empty range has to leave here, as the unsigned subtraction for count would wrap around.
  if (k_last < k_first) return found;
  const uint64_t count = k_last - k_first + 1;

  // leave out the k whose f has a small prime factor q (f itself is larger
  // than every q used): q | 2kp + 1 exactly for k = -(2p)^-1 (mod q)
  std::vector<char> composite(count, 0);
  for (uint64_t q = 3; q < 2000; q += 2) {
    bool q_prime = true;
    for (uint64_t d = 3; d * d <= q; d += 2)
      if (q % d == 0) q_prime = false;
    // A q dividing 2p never divides 2kp + 1 and has no inverse to compute. The limit q * q <=
    // f_low keeps q below each f, so a prime f is not struck out as a multiple of itself.
    if (!q_prime || two_p % q == 0 || q * q > f_low) continue;
    // Fermat's little theorem, a^(q-2) = a^-1 (mod q), which holds because q is prime and does not
    // divide 2p.
    uint64_t inv = power_mod(two_p % q, q - 2, q);  // (2p)^-1 mod q
    uint64_t k_root = (q - inv) % q;
    // Index of the first k in the range that is congruent to k_root; q is added first so that the
    // unsigned difference cannot wrap. With 2p = 10, q = 3 and k_first = 4, k_root is 2 and start
    // is 1: k = 5 gives f = 51 = 3 * 17.
    uint64_t start = (k_root + q - k_first % q) % q;
    for (uint64_t i = start; i < count; i += q) composite[i] = 1;
  }
  for (uint64_t i = 0; i < count; i++) {
    if (composite[i]) continue;
    uint64_t f = two_p * (k_first + i) + 1;
    // Divisibility comes first because it costs one power_mod and rejects f before the longer
    // primality test; is_prime then drops composite divisors.
    if (divides_number(base, exp, f) && is_prime(f)) found.push_back(f);
  }
  return found;
}

// The numbers appear twice in each entry, as fields for the checks and as text for the work file,
// and have to be changed together.
const assignment kBase2 = {2, 1001527, 28, 40, "Factor=Base=2,1001527,28,40\n"};
// No Base column here, while the field still says 10: the checks expect base 10 for such a line.
const assignment kBase10 = {10, 1000117, 28, 40, "Factor=1000117,28,40\n"};
const assignment kBaseMinus97 = {-97, 1000099, 28, 40, "Factor=Base=-97,1000099,28,40\n"};
const assignment kBase1001 = {1001, 1004429, 28, 40, "Factor=Base=1001,1004429,28,40\n"};
const assignment kBaseMinus1003 = {-1003, 1001807, 28, 40, "Factor=Base=-1003,1001807,28,40\n"};
const assignment kBase7 = {7, 1000793, 28, 40, "Factor=N1,Base=7,1000793,28,40\n"};
const assignment kBaseMinus3 = {-3, 1002653, 28, 40, "factor=base=-3,R1002653,28,40\n"};
const assignment kBase10Cpu = {10, 1004743, 28, 40, "Factor=Base=10,1004743,28,40\n"};

std::string number_name(int base, unsigned exp)
{
  // The longest name, "R[-2147483648]4294967295", has 24 characters.
  char buf[48];
  snprintf(buf, sizeof buf, "R[%d]%u", base, exp);
  return buf;
}

// ---------------------------------------------------------- results file

void parse_results(const std::string &results, std::vector<factor_line> *factors,
                   std::vector<result_line> *results_out, std::vector<std::string> *other)
{
  // Groups in order: base, exponent, factor, both bit levels, flag, kernel. The patterns are
  // static so that they are compiled once, not on each call.
  static const std::regex factor_re(
      R"(^R\[(-?\d+)\](\d+) has a factor: (\d+) \[TF:(\d+):(\d+)(\*?):torqix 0\.21 ([0-9a-z_]+)\]$)");
  static const std::regex none_re(
      R"(^no factor for R\[(-?\d+)\](\d+) from 2\^(\d+) to 2\^(\d+) \[torqix 0\.21 ([0-9a-z_]+)\]$)");
  // The optional blank after "2^" accepts a one-digit level padded to two places. The partial mark
  // takes two groups, 6 and 7, which makes the kernel group 8.
  static const std::regex found_re(
      R"(^found (\d+) factors? for R\[(-?\d+)\](\d+) from 2\^ ?(\d+) to 2\^ ?(\d+) ((\(partially tested\) )?)\[torqix 0\.21 ([0-9a-z_]+)\]$)");
  // A copy of each line, because its line end is cut off before matching.
  for (std::string line : split_lines(results)) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::smatch m;
    if (std::regex_match(line, m, factor_re)) {
      factor_line f;
      f.base = atoi(m[1].str().c_str());
      f.exp = (unsigned)strtoul(m[2].str().c_str(), NULL, 10);
      f.factor = m[3];
      f.bit_min = atoi(m[4].str().c_str());
      f.bit_max = atoi(m[5].str().c_str());
      f.flag = m[6];
      f.kernel = m[7];
      // With a null vector the line is still recognized and dropped; it does not move on to
      // `other`.
      if (factors) factors->push_back(f);
    } else if (std::regex_match(line, m, none_re)) {
      result_line r;
      r.base = atoi(m[1].str().c_str());
      r.exp = (unsigned)strtoul(m[2].str().c_str(), NULL, 10);
      r.bit_min = atoi(m[3].str().c_str());
      r.bit_max = atoi(m[4].str().c_str());
      r.kernel = m[5];
      r.text = line;
      if (results_out) results_out->push_back(r);
    } else if (std::regex_match(line, m, found_re)) {
      result_line r;
      r.factors = atoi(m[1].str().c_str());
      r.base = atoi(m[2].str().c_str());
      r.exp = (unsigned)strtoul(m[3].str().c_str(), NULL, 10);
      r.bit_min = atoi(m[4].str().c_str());
      r.bit_max = atoi(m[5].str().c_str());
      // Group 6 takes part in each match and is merely empty when the mark is absent, so its
      // length decides.
      r.partial = m[6].length() > 0;
      r.kernel = m[8];
      r.text = line;
      if (results_out) results_out->push_back(r);
    } else if (other) {
      other->push_back(line);
    }
  }
}

// Has to stay in step with the patterns in parse_results. A count of 0 selects the "no factor"
// form, which has no padding and ignores `partial`; the "found" form pads levels to two places, so
// level 9 reads "2^ 9".
std::string expected_result_line(int base, unsigned exp, int bit_min, int bit_max, int factors,
                                 const std::string &kernel, bool partial)
{
  char buf[256];
  if (factors == 0)
    snprintf(buf, sizeof buf, "no factor for R[%d]%u from 2^%d to 2^%d [torqix 0.21 %s]", base, exp, bit_min,
             bit_max, kernel.c_str());
  else
    snprintf(buf, sizeof buf, "found %d factor%s for R[%d]%u from 2^%2d to 2^%2d %s[torqix 0.21 %s]", factors,
             factors > 1 ? "s" : "", base, exp, bit_min, bit_max, partial ? "(partially tested) " : "",
             kernel.c_str());
  return buf;
}

// ------------------------------------------------------------ settings

std::string ini(const std::vector<std::string> &overrides)
{
  std::vector<std::string> keys = {
      "SievePrimes=25000",    "SievePrimesAdjust=1",  "SievePrimesMin=2000",
      "SievePrimesMax=200000", "NumStreams=3",        "CPUStreams=3",
      "GridSize=0",           "SieveOnGPU=1",         "GPUSievePrimes=10000",
      "GPUSieveSize=4",       "GPUSieveProcessSize=8", "Checkpoints=1",
      "CheckpointDelay=30",   "WorkFileAddDelay=0",   "Stages=1",
      "StopAfterFactor=0",    "PrintMode=0",          "V5UserID=",
      "ComputerID=",          "ProgressHeader=#H",    "ProgressFormat=#P %C %B %M %l %u %c",
      "AllowSleep=0",         "TimeStampInResults=0",
  };
  for (const std::string &o : overrides) {
    // The key keeps its "=", otherwise "SievePrimes" would also match "SievePrimesAdjust=1". An
    // override must therefore contain a "=".
    std::string key = o.substr(0, o.find('=') + 1);
    bool replaced = false;
    for (std::string &k : keys)
      if (k.compare(0, key.size(), key) == 0) {
        // Replaced in place, so the order of the keys stays; if a key is overridden twice, the
        // last one wins.
        k = o;
        replaced = true;
      }
    if (!replaced) keys.push_back(o);
  }
  std::string text;
  for (const std::string &k : keys) text += k + "\n";
  return text;
}

std::vector<progress_entry> parse_progress(const std::string &console)
{
  std::vector<progress_entry> out;
  for (const std::string &line : split_lines(console)) {
    progress_entry e;
    // The entry counts only when all six numbers were read, so other console lines and cut-off
    // progress lines are skipped.
    if (sscanf(line.c_str(), "#P %d %d %u %d %d %d", &e.cls, &e.base, &e.exp, &e.bit_min, &e.bit_max, &e.done) ==
        6)
      out.push_back(e);
  }
  return out;
}

// --------------------------------------------------------------- helpers

std::vector<std::string> leftover_files(const scratch_dir &dir)
{
  std::vector<std::string> names;
  DIR *d = opendir(dir.path().c_str());
  // A directory that cannot be opened gives the same empty list as one without leftovers.
  if (d == NULL) return names;
  while (struct dirent *e = readdir(d)) {
    std::string n = e->d_name;
    // The length test keeps size() - 4 from wrapping. ".ckp" must end the name, while ".tmp" may
    // stand anywhere in it, as in "R_10_422057.ckp.tmp".
    if (n.size() > 4 && (n.substr(n.size() - 4) == ".ckp" || n.find(".tmp") != std::string::npos))
      names.push_back(n);
  }
  closedir(d);
  return names;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Counts without overlap: "aa" occurs twice in "aaaa". `part` must not be empty, or the search
// would not advance.
int count_of(const std::string &text, const std::string &part)
{
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
  return n;
}

// Joining the pieces gives back the text: "a\n\nb" becomes "a\n", "\n" and "b". A last line
// without a line end is kept, and an empty text gives no lines.
std::vector<std::string> split_lines(const std::string &text)
{
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    size_t end = nl == std::string::npos ? text.size() : nl + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// Uses EXPECT checks throughout, so one call lists all mismatches of the assignment instead of
// stopping at the first.
int check_assignment(const assignment &a, const std::string &results, const std::string &console,
                      const std::string &kernel, const std::vector<std::pair<int, int>> &stages_in)
{
  const std::string name = number_name(a.base, a.exp);
  SCOPED_TRACE(name);
  std::vector<std::pair<int, int>> stages = stages_in;
  if (stages.empty()) stages.push_back({a.bit_min, a.bit_max});

  std::vector<factor_line> factors;
  std::vector<result_line> lines;
  // Lines of other kinds are ignored here; NULL discards them.
  parse_results(results, &factors, &lines, NULL);

  std::vector<factor_line> mine;
  for (const factor_line &f : factors)
    if (f.base == a.base && f.exp == a.exp) mine.push_back(f);
  std::vector<result_line> my_results;
  for (const result_line &r : lines)
    if (r.base == a.base && r.exp == a.exp) my_results.push_back(r);

  // every factor line names a true factor of the form 2kp + 1, once
  std::set<std::string> reported;
  for (const factor_line &f : mine) {
    EXPECT_TRUE(divides_number_decimal(a.base, a.exp, f.factor)) << f.factor << " does not divide " << name;
    EXPECT_NE(k_of_factor(a.exp, f.factor), 0u) << f.factor << " is not 2kp+1";
    EXPECT_EQ(f.kernel, kernel) << f.factor;
    EXPECT_EQ(f.flag, "") << f.factor;
    // insert reports false in `second` when the factor is already in the set, which reveals a
    // duplicate line.
    EXPECT_TRUE(reported.insert(f.factor).second) << f.factor << " reported twice";
    // on a line of its own on the console, also after a compact progress line
    EXPECT_TRUE(contains(console, "\n" + name + " has a factor: " + f.factor + "\n")) << f.factor;
  }

  // every prime factor in the range is reported, in the stage it lies in
  std::vector<uint64_t> primes = prime_factors_by_brute_force(a.base, a.exp, a.bit_min, a.bit_max);
  for (uint64_t p : primes)
    EXPECT_EQ(reported.count(std::to_string(p)), 1u) << "prime factor " << p << " of " << name << " was not reported";

  // one result line per stage, its count that of the stage's factor lines
  EXPECT_EQ(my_results.size(), stages.size()) << results;
  // The loop below pairs result lines and stages by index, so unequal numbers end the check here.
  if (my_results.size() != stages.size()) return (int)primes.size();
  for (size_t i = 0; i < stages.size(); i++) {
    int count = 0;
    for (const factor_line &f : mine)
      if (f.bit_min == stages[i].first && f.bit_max == stages[i].second) count++;
    // Compares the whole text in stage order, so swapped stages, another kernel or a "(partially
    // tested)" mark all fail.
    EXPECT_EQ(my_results[i].text,
              expected_result_line(a.base, a.exp, stages[i].first, stages[i].second, count, kernel, false));
    EXPECT_TRUE(contains(console, "\n" + my_results[i].text + "\n")) << my_results[i].text;
  }
  return (int)primes.size();
}

}  // namespace e2e
