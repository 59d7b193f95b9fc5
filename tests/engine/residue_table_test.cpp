// The per-base residue table against the sample rows, an independent build of
// the rule with GMP's Jacobi symbol, and known prime factors of R[b]p.
#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "engine/classes.h"
#include "engine/residue_table.h"

namespace {

struct table_holder {
  mystuff_t *m;
  table_holder() : m(new mystuff_t())
  {
    build_remainder_table(m);
  }
  ~table_holder()
  {
    free_remainder_table(m);
    delete m;
  }
  // Requires a base of magnitude 2 to 1000, because the index is used unchecked.
  const remainder_entry_t &entry(int b) const { return m->remainder_table[remainder_table_index(b)]; }
};

const table_holder &table()
{
  static table_holder holder;
  return holder;
}

// Rounds up to whole words: modulus 8 takes one word and 40 takes two.
unsigned int words_of(unsigned int modulus) { return (modulus + 31) / 32; }

bool bit_set(const remainder_entry_t &e, unsigned int r) { return (e.mask[r / 32] >> (r % 32)) & 1u; }

// gcd_ref(0, M) is M, so residue 0 counts as not coprime for every modulus above 1.
unsigned int gcd_ref(unsigned int a, unsigned int b) { return b == 0 ? a : gcd_ref(b, a % b); }

// the modulus by the rule, from a factorisation by trial division
unsigned int modulus_ref(int b)
{
  unsigned int a = (unsigned int)(b < 0 ? -b : b);
  unsigned long long m = 1;
  // Replaces m by the least common multiple of m and x, dividing first to keep the product small.
  // Base 10 takes 8 and then 5, giving 40; base 21 takes 12 and then 28, giving 84.
  auto take = [&m](unsigned long long x) { m = m / gcd_ref((unsigned int)m, (unsigned int)x) * x; };
  if (a % 2 == 0) take(8);
  // The loop runs up to a itself because a may be prime. Each prime divisor counts once whatever
  // its power, so 5, 25, 125 and 625 all get modulus 5.
  for (unsigned int s = 3; s <= a; s += 2) {
    if (a % s != 0) continue;
    bool prime = true;
    for (unsigned int d = 3; d * d <= s; d += 2)
      if (s % d == 0) prime = false;
    if (!prime) continue;
    take(s % 4 == 1 ? s : 4 * s);
  }
  // A negative base needs the residue mod 4 as well: -5 gets 20 where 5 gets 5. When m is already
  // a multiple of 4 nothing changes.
  if (b < 0) take(4);
  return (unsigned int)m;
}

unsigned int totient(unsigned int n)
{
  unsigned int count = 0;
  for (unsigned int r = 1; r <= n; r++) count += gcd_ref(r, n) == 1;
  return count;
}

struct sample_row {
  int b;
  unsigned int modulus;
  std::vector<unsigned int> words;
  bool compatible;
};

}  // namespace

TEST(ResidueTable, SampleRowsWordForWord)
{
  const std::vector<sample_row> rows = {
      {2, 8, {0x00000082}, true},
      {-2, 8, {0x0000000A}, true},
      {3, 12, {0x00000802}, true},
      {-3, 12, {0x00000082}, true},
      {4, 8, {0x000000AA}, true},
      {-4, 8, {0x00000022}, true},
      {5, 5, {0x00000012}, true},
      {-5, 20, {0x0000028A}, true},
      {7, 28, {0x0A08020A}, true},
      {-7, 28, {0x02808A02}, true},
      {10, 40, {0x8800220A, 0x000000A0}, true},
      {-10, 40, {0x00882A82, 0x00000020}, true},
      {13, 13, {0x0000161A}, false},
      {-17, 68, {0x8AA02A8A, 0x80220082, 0x00000000}, false},
      {-20, 40, {0x28A0028A, 0x00000000}, true},
      {21, 84, {0x02020022, 0x08008A20, 0x00088008}, true},
      {30, 120, {0x200A2082, 0x00020020, 0x08080080, 0x008208A0}, true},
      {1000, 40, {0x8800220A, 0x000000A0}, true},
      {-1000, 40, {0x00882A82, 0x00000020}, true},
  };
  for (const sample_row &row : rows) {
    SCOPED_TRACE(row.b);
    const remainder_entry_t &e = table().entry(row.b);
    // The order of these checks protects the loop: the modulus fixes the number of words, and
    // neither a null mask nor a row of another length may reach the indexing.
    ASSERT_EQ(e.modulus, row.modulus);
    ASSERT_NE(e.mask, nullptr);
    ASSERT_EQ(words_of(e.modulus), row.words.size());
    for (size_t i = 0; i < row.words.size(); i++) EXPECT_EQ(e.mask[i], row.words[i]) << "word " << i;
    EXPECT_EQ(both_tests_possible(e.modulus) == 1, row.compatible);
  }
}

TEST(ResidueTable, ModulusExtremesAndZeroWords)
{
  EXPECT_EQ(table().entry(998).modulus, 3992u);
  EXPECT_EQ(table().entry(-998).modulus, 3992u);
  EXPECT_EQ(table().entry(-495).modulus, 660u);
  // A word of zeros in the middle of a mask is a valid result and does not mark its end. The 660
  // residues take 21 words, so index 4 is well inside.
  EXPECT_EQ(table().entry(-495).mask[4], 0u);
  EXPECT_EQ(table().entry(330).modulus, 1320u);
  EXPECT_EQ(table().entry(330).mask[31], 0u);
  for (int b : {5, 25, 125, 625}) EXPECT_EQ(table().entry(b).modulus, 5u) << b;
}

// Positive bases map to themselves and the others to 1001 - base, so -2 gives 1003 and -1000 gives
// 2001. Anything beyond 1000 in magnitude gives -1. The values 0, 1 and -1 do get an index, but
// their slots stay empty, as does slot 0.
TEST(ResidueTable, IndexOfBases)
{
  const struct {
    int base;
    int index;
  } cases[] = {{2, 2},       {1000, 1000}, {-2, 1003},   {-1000, 2001}, {1001, -1},
               {-1001, -1},  {2147483647, -1}, {-2147483647 - 1, -1}, {0, 1001}, {1, 1}, {-1, 1002}};
  for (const auto &c : cases) EXPECT_EQ(remainder_table_index(c.base), c.index) << c.base;

  const mystuff_t *m = table().m;
  for (int i : {0, 1, 1001, 1002}) {
    EXPECT_EQ(m->remainder_table[i].modulus, 0u) << i;
    EXPECT_EQ(m->remainder_table[i].mask, nullptr) << i;
  }
}

TEST(ResidueTable, EveryEntryMatchesTheRuleByGmpJacobi)
{
  mpz_t bz;
  mpz_init(bz);
  unsigned long long total_words = 0;
  int compatible = 0;
  for (int a = 2; a <= 1000; a++) {
    for (int b : {a, -a}) {
      SCOPED_TRACE(b);
      const remainder_entry_t &e = table().entry(b);
      unsigned int M = modulus_ref(b);
      ASSERT_EQ(e.modulus, M);
      total_words += words_of(M);
      compatible += (9240 % M == 0);
      mpz_set_si(bz, b);
      std::vector<unsigned int> want(words_of(M), 0);
      unsigned int set_bits = 0;
      for (unsigned int r = 0; r < M; r++) {
        if (gcd_ref(r, M) != 1) continue;
        // The Jacobi symbol needs an odd lower number. An even r coprime to M means that M is odd,
        // so r + M is odd and has the same residue: for base 5, r = 4 is tested as 9.
        unsigned long n = (r % 2 == 1) ? r : r + M;
        if (mpz_kronecker_ui(bz, n) == 1) {
          want[r / 32] |= 1u << (r % 32);
          set_bits++;
        }
      }
      for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(e.mask[i], want[i]) << "word " << i;
      ASSERT_FALSE(bit_set(e, 0));
      bool square = false;
      for (int s = 2; s * s <= a; s++) square |= (s * s == a);
      unsigned int phi = totient(M);
      // For a positive square the symbol is 1 at every coprime residue, so all phi(M) bits are
      // set. For every other base it is 1 at exactly half of them. Base 4 therefore has four bits
      // for modulus 8, and base -4 has two.
      ASSERT_EQ(set_bits, (b > 0 && square) ? phi : phi / 2);
    }
  }
  mpz_clear(bz);
  // The totals over both signs catch a change to the rule that altered the table and the reference
  // alike.
  EXPECT_EQ(total_words, 83882u);
  EXPECT_EQ(compatible, 382);
}

// The modulus is built from the primes of the base, each taken once, and at most a factor 8. It
// therefore divides 9240 exactly when the base has no prime above 11. Dividing those primes out
// leaves 1 for such a base; the sign makes no difference, so the 382 are 191 pairs.
TEST(ResidueTable, CompatibleEntriesAreThe382SmoothBases)
{
  int count = 0;
  for (int a = 2; a <= 1000; a++) {
    int rest = a;
    for (int p : {2, 3, 5, 7, 11})
      while (rest % p == 0) rest /= p;
    for (int b : {a, -a}) {
      bool ok = both_tests_possible(table().entry(b).modulus) == 1;
      ASSERT_EQ(ok, rest == 1) << b;
      count += ok;
    }
  }
  EXPECT_EQ(count, 382);
}

namespace {

unsigned long long pow_mod(unsigned long long x, unsigned long long e, unsigned long long q)
{
  // Both values stay below q, so their product fits 128 bits for any 64-bit q. Each round handles
  // one bit of the exponent, squaring the base as it goes.
  unsigned __int128 result = 1, base = x % q;
  while (e != 0) {
    if (e & 1) result = result * base % q;
    base = base * base % q;
    e >>= 1;
  }
  return (unsigned long long)result;
}

bool is_prime(unsigned long long n)
{
  if (n < 2) return false;
  for (unsigned long long d = 2; d * d <= n; d++)
    if (n % d == 0) return false;
  return true;
}

}  // namespace

// A prime q = 2kp + 1 divides R[b]p exactly when b^p = 1 (mod q) (q is far
// above |b - 1|).  For every base, every such q found among small k of a set
// of exponents must have its residue admitted by the mask.
TEST(ResidueTable, KnownFactorsOfRepunitsAreAdmitted)
{
  std::vector<std::pair<unsigned long long, unsigned long long>> candidates;  // (p, q)
  int exps = 0;
  // Collects the first 60 primes from 50000 on. With k up to 40, q stays around four million at
  // most, small enough for trial division.
  for (unsigned long long p = 50000; exps < 60; p++) {
    if (!is_prime(p)) continue;
    exps++;
    for (unsigned long long k = 1; k <= 40; k++) {
      unsigned long long q = 2 * k * p + 1;
      if (is_prime(q)) candidates.push_back({p, q});
    }
  }
  int factors = 0, bases_with_factor = 0;
  for (int a = 2; a <= 1000; a++) {
    for (int b : {a, -a}) {
      const remainder_entry_t &e = table().entry(b);
      bool found = false;
      for (const auto &pq : candidates) {
        unsigned long long q = pq.second;
        // The remainder of a negative number is negative in C++, so q is added before the
        // conversion to unsigned: -10 becomes q - 10. The second remainder brings non-negative
        // bases back below q.
        unsigned long long bm = (unsigned long long)(((long long)b % (long long)q + (long long)q) % (long long)q);
        if (pow_mod(bm, pq.first, q) != 1) continue;
        factors++;
        found = true;
        // A cleared bit here would mean that the class filter could skip a real factor.
        ASSERT_TRUE(bit_set(e, (unsigned int)(q % e.modulus)))
            << "q=" << q << " divides R[" << b << "]" << pq.first;
      }
      bases_with_factor += found;
    }
  }
  // the search must have had something to check
  EXPECT_GT(factors, 5000);
  EXPECT_GT(bases_with_factor, 1500);
}

TEST(ResidueTable, FreeLeavesEntriesEmptyAndRebuildIsIdentical)
{
  mystuff_t *m = new mystuff_t();
  build_remainder_table(m);
  for (int b : {2, -2, 997, -1000}) {
    const remainder_entry_t &fresh = m->remainder_table[remainder_table_index(b)];
    const remainder_entry_t &ref = table().entry(b);
    ASSERT_EQ(fresh.modulus, ref.modulus);
    // The build must depend on nothing but the base, so a second record gets the same words as the
    // shared one.
    for (unsigned int i = 0; i < words_of(ref.modulus); i++) ASSERT_EQ(fresh.mask[i], ref.mask[i]) << b << " word " << i;
  }
  free_remainder_table(m);
  for (int b = 2; b <= 1000; b++) {
    // After freeing, neither a mask pointer nor a modulus may remain, so a later lookup finds an
    // empty entry and not released memory.
    ASSERT_EQ(m->remainder_table[remainder_table_index(b)].mask, nullptr) << b;
    ASSERT_EQ(m->remainder_table[remainder_table_index(-b)].modulus, 0u) << -b;
  }
  delete m;
}
