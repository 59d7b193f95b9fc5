// Validation of the table of known factors, row by row, in exact arithmetic
// (GMP), against independently computed facts: every row's factor divides its
// number and lies in its bit level, the given rows are in place, the blocks
// have their bases, counts, ranges and widths, and the composite rows are
// products of two prime factors that no sieve of the program can remove.
#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "selftest/selftest_data.h"

namespace {

struct FixedRow {
  int row;
  int base;
  unsigned exp;
  int bit_min;
  unsigned long long k;
};

const FixedRow kFixedRows[] = {
#include "../../tools/gen_selftest/fixed_rows.inc"
};

struct Components {
  int row;
  unsigned long long k1, k2;
};

const Components kComponents[] = {
#include "selftest_components.inc"
};

// the 27 rows of the simple self-test, in the order it runs them
const FixedRow kSimpleRows[] = {
    {16, 8, 60000359, 26, 1},
    {601, -3, 2152663, 32, 1095},
    {801, -3, 2187919, 37, 40497},
    {1601, -5, 1449431, 30, 471},
    {1801, -5, 1461349, 35, 20126},
    {2601, -25, 241691, 27, 520},
    {2801, -25, 218213, 32, 16788},
    {3601, -97, 184993, 26, 311},
    {3801, -97, 224267, 32, 13137},
    {4029, 2, 49635893, 67, 2822192209735ULL},
    {4052, 2, 51375383, 69, 6940180143997ULL},
    {4084, 2, 47644171, 70, 24735972078953ULL},
    {4097, 2, 51038681, 71, 40470748619263ULL},
    {4115, 2, 53076719, 73, 120985819416700ULL},
    {4133, 2, 53123843, 74, 341136139967028ULL},
    {5574, 2, 3321928703U, 90, 216815004777177520ULL},
    {5579, 2, 3321931973U, 92, 1239904465059470560ULL},
    {5583, 2, 3321928619U, 94, 5842180456452690237ULL},
    {6894, 10, 2866499, 22, 1},
    {9787, 10, 1729921, 51, 814719986},
    {9911, 10, 2482747, 63, 2535777165740ULL},
    {9914, 10, 403433, 67, 298752168742983ULL},
    {9915, 10, 422057, 74, 33049396387644000ULL},
    {8394, 10, 554959, 74, 17159798614416960ULL},
    {8402, 10, 575173, 76, 69855747841296921ULL},
    {8412, 10, 444113, 81, 2952735258276177528ULL},
    {8415, 10, 442487, 83, 18301568359523242500ULL},
};

struct Block {
  int first, last, base;
  unsigned exp_min, exp_max;
  int bit_lo, bit_hi;
  int w64, w75, w95;  // rows whose bit level ends at <= 64, 65..75, 76..95
};

const Block kBlocks[] = {
    {1, 2, 23, 3300019, 3300019, 25, 49, 2, 0, 0},
    {3, 5, 3, 60000359, 60000359, 26, 70, 2, 1, 0},
    {6, 8, 4, 60000359, 60000359, 26, 62, 3, 0, 0},
    {9, 11, 5, 60000359, 60000359, 26, 71, 2, 1, 0},
    {12, 14, 6, 60000359, 60000359, 26, 56, 3, 0, 0},
    {15, 15, 7, 60000359, 60000359, 26, 26, 1, 0, 0},
    {16, 18, 8, 60000359, 60000359, 26, 57, 3, 0, 0},
    {19, 21, 9, 60000359, 60000359, 26, 70, 2, 1, 0},
    {22, 22, 12, 60000359, 60000359, 26, 26, 1, 0, 0},
    {23, 26, 17, 3300019, 3300019, 25, 48, 4, 0, 0},
    {27, 1026, -3, 2095987, 2199803, 23, 45, 1000, 0, 0},
    {1027, 2026, -5, 1430801, 1499921, 21, 45, 1000, 0, 0},
    {2027, 3026, -25, 214603, 249989, 19, 41, 1000, 0, 0},
    {3027, 4026, -97, 144539, 249911, 18, 42, 1000, 0, 0},
    {4027, 6893, 2, 100003, 3321933971U, 17, 94, 1611, 1071, 185},
    {6894, 9915, 10, 400033, 2996179, 20, 83, 2997, 5, 20},
};

// one row with its factor in GMP
struct Case {
  int row;
  int base;
  unsigned exp;
  int bit_min;
  unsigned long long k;
};

Case table_row(int row)
{
  selftest_case_t c = selftest_cases(row - 1);
  return Case{row, c.base, c.exp, c.bit_min, c.k};
}

void set_u64(mpz_t z, unsigned long long v)
{
  mpz_set_ui(z, (unsigned long)(v >> 32));
  mpz_mul_2exp(z, z, 32);
  mpz_add_ui(z, z, (unsigned long)(v & 0xffffffffULL));
}

// f = 2 k p + 1
void factor_of(mpz_t f, unsigned exp, unsigned long long k)
{
  set_u64(f, k);
  mpz_mul_ui(f, f, exp);
  mpz_mul_2exp(f, f, 1);
  mpz_add_ui(f, f, 1);
}

// b^p == 1 (mod m)
bool power_is_one(int base, unsigned exp, const mpz_t m)
{
  mpz_t x, e;
  mpz_inits(x, e, NULL);
  mpz_set_si(x, base);
  mpz_mod(x, x, m);
  mpz_set_ui(e, exp);
  mpz_powm(x, x, e, m);
  bool r = mpz_cmp_ui(x, 1) == 0;
  mpz_clears(x, e, NULL);
  return r;
}

// the odd primes up to n, in order
std::vector<unsigned> odd_primes_to(unsigned n)
{
  std::vector<char> comp(n + 1, 0);
  std::vector<unsigned> out;
  for (unsigned i = 3; i <= n; i += 2) {
    if (comp[i]) continue;
    out.push_back(i);
    for (unsigned long long j = (unsigned long long)i * i; j <= n; j += 2 * i) comp[j] = 1;
  }
  return out;
}

std::string row_name(const Case &c)
{
  return "row " + std::to_string(c.row) + " (R[" + std::to_string(c.base) + "]" +
         std::to_string(c.exp) + ", k=" + std::to_string(c.k) + ")";
}

}  // namespace

TEST(SelftestTable, AllRows)
{
  ASSERT_EQ(SELFTEST_CASE_COUNT, 9915);

  // the largest prime of the CPU sieve's prime base (the first 200025 odd
  // primes); GPU sieving primes are always below the exponent, so below any
  // factor or component
  std::vector<unsigned> odd_primes = odd_primes_to(3000000);
  ASSERT_GE(odd_primes.size(), 200025u);
  const unsigned sieve_top = odd_primes[200024];

  std::map<int, Components> comps;
  for (const Components &c : kComponents) {
    ASSERT_TRUE(comps.emplace(c.row, c).second) << "components listed twice for row " << c.row;
    ASSERT_GE(c.row, 1);
    ASSERT_LE(c.row, SELFTEST_CASE_COUNT);
  }

  mpz_t f, q1, q2, g, t;
  mpz_inits(f, q1, q2, g, t, NULL);

  int k_one = 0, sensitive = 0, smallest_sensitive_row = 0;
  unsigned long long smallest_sensitive = ~0ULL;
  unsigned long long full_run_tests = 0;
  std::map<std::pair<int, unsigned>, int> rows_per_number;
  std::set<std::tuple<int, unsigned, unsigned long long>> cases;
  int duplicate_rows = 0;
  int largest_exp_row = 0, largest_k_row = 0, smallest_f_row = 0;

  for (int row = 1; row <= SELFTEST_CASE_COUNT; row++) {
    const Case c = table_row(row);
    const std::string name = row_name(c);

    // property 4: ranges
    mpz_set_ui(t, c.exp);
    ASSERT_GT(mpz_probab_prime_p(t, 25), 0) << name << ": exponent not prime";
    ASSERT_GE(c.exp, 100003u) << name;
    ASSERT_LE(c.exp, 3321933971u) << name;
    ASSERT_GE(c.bit_min, 17) << name;
    ASSERT_LE(c.bit_min, 94) << name;
    ASSERT_GE(c.k, 1u) << name;
    ASSERT_LE(c.k, 18301568359523242500ULL) << name;

    // property 1: 2^bit_min <= f < 2^(bit_min + 1)
    factor_of(f, c.exp, c.k);
    ASSERT_EQ(mpz_sizeinbase(f, 2), (size_t)c.bit_min + 1) << name << ": wrong bit level";

    // property 2: b^p == 1 (mod f), for a negative base |b|^p == f - 1
    ASSERT_TRUE(power_is_one(c.base, c.exp, f)) << name << ": f does not divide b^p - 1";
    // property 3: gcd(f, b - 1) == 1
    mpz_set_si(g, c.base - 1);
    mpz_abs(g, g);
    mpz_gcd(g, g, f);
    ASSERT_EQ(mpz_cmp_ui(g, 1), 0) << name << ": f shares a factor with b - 1";

    // the class of k is needed: f is prime to 3, 5, 7, 11, and b is a
    // quadratic residue for f (the residue tables keep exactly such classes)
    for (unsigned q : {3u, 5u, 7u, 11u})
      ASSERT_NE(mpz_fdiv_ui(f, q), 0u) << name << ": f divisible by " << q;
    ASSERT_EQ(mpz_si_kronecker(c.base, f), 1) << name << ": b is not a residue for f";

    // prime, or a product of two prime factors of the number that lie
    // above every sieving prime
    auto it = comps.find(row);
    if (it == comps.end()) {
      ASSERT_GT(mpz_probab_prime_p(f, 25), 0) << name << ": composite without components";
      if (mpz_cmp_ui(f, sieve_top) <= 0) {
        unsigned long fv = mpz_get_ui(f);
        if (fv % 8 == 3 || fv % 8 == 5) {
          sensitive++;
          if (fv < smallest_sensitive) {
            smallest_sensitive = fv;
            smallest_sensitive_row = row;
          }
        }
      }
    } else {
      const Components &cp = it->second;
      ASSERT_LT(cp.k1, cp.k2) << name;
      factor_of(q1, c.exp, cp.k1);
      factor_of(q2, c.exp, cp.k2);
      mpz_mul(t, q1, q2);
      ASSERT_EQ(mpz_cmp(t, f), 0) << name << ": components do not multiply to f";
      for (mpz_ptr q : {q1, q2}) {
        ASSERT_GT(mpz_probab_prime_p(q, 25), 0) << name << ": component not prime";
        ASSERT_GT(mpz_cmp_ui(q, sieve_top), 0) << name << ": component within the sieve";
        ASSERT_TRUE(power_is_one(c.base, c.exp, q)) << name << ": component does not divide";
      }
    }

    if (c.k == 1) k_one++;
    int bit_max = c.bit_min + 1;
    full_run_tests += bit_max <= 64 ? 3 : bit_max <= 75 ? 2 : 1;
    rows_per_number[{c.base, c.exp}]++;
    if (!cases.insert(std::make_tuple(c.base, c.exp, c.k)).second) duplicate_rows++;

    if (largest_exp_row == 0 || c.exp > table_row(largest_exp_row).exp) largest_exp_row = row;
    if (largest_k_row == 0 || c.k > table_row(largest_k_row).k) largest_k_row = row;
    if (smallest_f_row == 0) {
      smallest_f_row = row;
    } else {
      const Case s = table_row(smallest_f_row);
      factor_of(t, s.exp, s.k);
      if (mpz_cmp(f, t) < 0) smallest_f_row = row;
    }
  }

  // rows given by value
  for (const FixedRow &x : kFixedRows) {
    const Case c = table_row(x.row);
    EXPECT_EQ(c.base, x.base) << "row " << x.row;
    EXPECT_EQ(c.exp, x.exp) << "row " << x.row;
    EXPECT_EQ(c.bit_min, x.bit_min) << "row " << x.row;
    EXPECT_EQ(c.k, x.k) << "row " << x.row;
  }
  unsigned simple_tests = 0;
  for (const FixedRow &x : kSimpleRows) {
    const Case c = table_row(x.row);
    EXPECT_EQ(c.base, x.base) << "simple row " << x.row;
    EXPECT_EQ(c.exp, x.exp) << "simple row " << x.row;
    EXPECT_EQ(c.bit_min, x.bit_min) << "simple row " << x.row;
    EXPECT_EQ(c.k, x.k) << "simple row " << x.row;
    int bit_max = c.bit_min + 1;
    simple_tests += bit_max <= 64 ? 3 : bit_max <= 75 ? 2 : 1;
    // no SievePrimes setting can remove a simple case's factor
    factor_of(t, c.exp, c.k);
    EXPECT_GT(mpz_cmp_ui(t, sieve_top), 0) << "simple row " << x.row;
  }
  // kernel runs without the GPU sieve
  EXPECT_EQ(simple_tests, 60u);
  EXPECT_EQ(full_run_tests, 28256u);

  // blocks
  int all64 = 0, all75 = 0, all95 = 0;
  for (const Block &b : kBlocks) {
    unsigned emin = ~0u, emax = 0;
    int bmin = 1000, bmax = -1, w64 = 0, w75 = 0, w95 = 0;
    std::set<unsigned> exps;
    for (int row = b.first; row <= b.last; row++) {
      const Case c = table_row(row);
      ASSERT_EQ(c.base, b.base) << row_name(c);
      emin = std::min(emin, c.exp);
      emax = std::max(emax, c.exp);
      bmin = std::min(bmin, c.bit_min);
      bmax = std::max(bmax, c.bit_min);
      int bit_max = c.bit_min + 1;
      (bit_max <= 64 ? w64 : bit_max <= 75 ? w75 : w95)++;
      exps.insert(c.exp);
    }
    EXPECT_EQ(emin, b.exp_min) << "block from row " << b.first;
    EXPECT_EQ(emax, b.exp_max) << "block from row " << b.first;
    EXPECT_EQ(bmin, b.bit_lo) << "block from row " << b.first;
    EXPECT_EQ(bmax, b.bit_hi) << "block from row " << b.first;
    EXPECT_EQ(w64, b.w64) << "block from row " << b.first;
    EXPECT_EQ(w75, b.w75) << "block from row " << b.first;
    EXPECT_EQ(w95, b.w95) << "block from row " << b.first;
    if (b.base < 0) {
      EXPECT_EQ(exps.size(), 1000u) << "exponents repeat in block from row " << b.first;
    }
    all64 += w64;
    all75 += w75;
    all95 += w95;
  }
  EXPECT_EQ(kBlocks[sizeof kBlocks / sizeof kBlocks[0] - 1].last, SELFTEST_CASE_COUNT);
  EXPECT_EQ(all64, 8631);
  EXPECT_EQ(all75, 1079);
  EXPECT_EQ(all95, 205);

  // the base-10 rows above 2^64 are rows 8394 ... 8415 and 9913 ... 9915
  for (int row = 6894; row <= 9915; row++) {
    bool wide = (row >= 8394 && row <= 8415) || row >= 9913;
    ASSERT_EQ(table_row(row).bit_min >= 64, wide) << "row " << row;
  }
  for (int row = 5581; row <= 5583; row++) EXPECT_EQ(table_row(row).bit_min, 94) << "row " << row;

  // aggregate facts
  EXPECT_EQ(k_one, 494);
  int numbers_with_repeats = 0, most_rows = 0;
  for (const auto &e : rows_per_number) {
    if (e.second >= 2) numbers_with_repeats++;
    most_rows = std::max(most_rows, e.second);
  }
  EXPECT_EQ(numbers_with_repeats, 339);
  EXPECT_LE(most_rows, 6);
  // one repeated case: rows 8395 and 9915
  EXPECT_EQ(duplicate_rows, 1);
  Case r8395 = table_row(8395), r9915 = table_row(9915);
  EXPECT_TRUE(r8395.base == r9915.base && r8395.exp == r9915.exp && r8395.bit_min == r9915.bit_min &&
              r8395.k == r9915.k);
  EXPECT_EQ(largest_exp_row, 5355);
  EXPECT_EQ(largest_k_row, 8415);
  EXPECT_EQ(smallest_f_row, 6624);

  // prime factors that a CPU sieving prime equal to them would remove
  EXPECT_EQ(sensitive, 325);
  EXPECT_EQ(smallest_sensitive_row, 3069);
  EXPECT_EQ(smallest_sensitive, 2ULL * 145121 + 1);
  // ... and that one is the 25245th sieving prime chosen for exponent 145121:
  // the odd primes below it, without the exponent and without the primes
  // == 1 (mod 2p) that are 1 or 7 (mod 8)
  {
    const unsigned p = 145121;
    int index = 0;
    for (unsigned q : odd_primes) {
      if (q == p) continue;
      if (q % (2 * p) == 1 && (q % 8 == 1 || q % 8 == 7)) continue;
      index++;
      if (q == 2 * p + 1) break;
    }
    EXPECT_EQ(index, 25245);
  }

  mpz_clears(f, q1, q2, g, t, NULL);
}
