// Tests of the CPU sieve: set-up tables, the choice of sieving primes, the
// modular solver, and the candidate tables of whole classes against an
// independent reference (GMP primes and inverses, 128-bit candidates).
#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <unistd.h>
#include <vector>

#include "sieve/sieve.h"

typedef unsigned __int128 u128;

namespace {

// The first `count` odd primes, by GMP.
const std::vector<int> &gmp_odd_primes() {
  static std::vector<int> list;
  if (list.empty()) {
    mpz_t p;
    mpz_init_set_ui(p, 2);
    while (list.size() < SIEVE_PRIME_BASE_SIZE) {
      mpz_nextprime(p, p);
      list.push_back((int)mpz_get_ui(p));
    }
    mpz_clear(p);
  }
  return list;
}

// The sieving primes an exponent must get: the odd primes in order without
// exp and without any q ≡ 1 (mod 2·exp), since every prime factor of
// R[b]exp is one of those.
std::vector<int> expected_primes(unsigned int exp, int limit) {
  std::vector<int> out;
  for (int q : gmp_odd_primes()) {
    if ((int)out.size() == limit) break;
    if ((unsigned long long)q == exp || (unsigned long long)q % (2ULL * exp) == 1) continue;
    out.push_back(q);
  }
  return out;
}

// alive[i] is 1 when no chosen prime from index 4 on divides
// 2·exp·(k_start + 4620·i) + 1, for i < nbits.  First bits from GMP
// inverses, then plain marking over the whole range.
std::vector<unsigned char> reference_bits(unsigned int exp, unsigned long long k_start, int limit, size_t nbits) {
  std::vector<unsigned char> alive(nbits, 1);
  const std::vector<int> q_list = expected_primes(exp, limit);
  mpz_t a, m, q, inv;
  mpz_inits(a, m, q, inv, NULL);
  for (int j = 4; j < limit; j++) {
    const unsigned long qv = (unsigned long)q_list[j];
    mpz_set_ui(q, qv);
    // a = 2·exp·k_start + 1, m = 2·exp·4620 (mod q)
    mpz_set_ui(a, exp);
    mpz_mul_ui(a, a, 2);
    mpz_mul_ui(a, a, (unsigned long)(k_start >> 32));
    mpz_mul_2exp(a, a, 32);
    mpz_set_ui(m, exp);
    mpz_mul_ui(m, m, 2);
    mpz_mul_ui(m, m, (unsigned long)(k_start & 0xffffffffULL));
    mpz_add(a, a, m);
    mpz_add_ui(a, a, 1);
    mpz_set_ui(m, exp);
    mpz_mul_ui(m, m, 2 * 4620);
    if (mpz_invert(inv, m, q) == 0) {
      ADD_FAILURE() << "no inverse modulo " << qv;
      continue;
    }
    mpz_neg(a, a);
    mpz_mul(a, a, inv);
    mpz_mod(a, a, q);
    for (size_t i = mpz_get_ui(a); i < nbits; i += qv) alive[i] = 0;
  }
  mpz_clears(a, m, q, inv, NULL);
  return alive;
}

// Direct check of one bit: trial division of the 128-bit candidate.
bool survives_direct(unsigned int exp, unsigned long long k_start, size_t i, const std::vector<int> &q_list) {
  const u128 f = (u128)2 * exp * ((u128)k_start + (u128)4620 * i) + 1;
  for (size_t j = 4; j < q_list.size(); j++)
    if (f % (unsigned)q_list[j] == 0) return false;
  return true;
}

struct SieveFixture : ::testing::Test {
  static void SetUpTestSuite() { sieve_init(); }
};

// Runs one class: tables of `table` entries until the resume bit reaches
// min_bits.  Returns the surviving bits (absolute) in order; checks each
// table and the resume position after it.
std::vector<size_t> run_class(unsigned int exp, unsigned long long k_start, int limit, int table, size_t min_bits) {
  sieve_init_class(exp, k_start, limit);
  EXPECT_EQ(last_sieve, SIEVE_SIZE);
  std::vector<size_t> out;
  std::vector<unsigned int> ktab(table);
  size_t resume = 0;
  while (resume < min_bits) {
    sieve_candidates(table, ktab.data(), limit);
    for (int i = 1; i < table; i++) {
      if (ktab[i] <= ktab[i - 1]) {
        ADD_FAILURE() << "table not strictly increasing at " << i;
        return out;
      }
    }
    for (int i = 0; i < table; i++) out.push_back(resume + ktab[i]);
    resume += (size_t)ktab[table - 1] + 1;
    EXPECT_EQ((size_t)last_sieve, (resume - 1) % SIEVE_SIZE + 1);
  }
  return out;
}

}  // namespace

// ------------------------------------------------------------- set-up
TEST_F(SieveFixture, TablesOfTheSetUp) {
  EXPECT_EQ(prime_base[0], 3);
  EXPECT_EQ(prime_base[4], 13);
  EXPECT_EQ(prime_base[7], 23);
  EXPECT_EQ(prime_base[249], 1597);
  EXPECT_EQ(prime_base[250], 1601);
  const std::vector<int> &ref = gmp_odd_primes();
  for (int i = 0; i < SIEVE_PRIME_BASE_SIZE; i++) ASSERT_EQ(prime_base[i], ref[i]) << "index " << i;

  EXPECT_EQ(mask0[31], 0x7fffffffu);
  EXPECT_EQ(mask1[31], 0x80000000u);
  for (int i = 0; i < 32; i++) EXPECT_EQ(mask0[i], ~mask1[i]);

  for (int b = 0; b < 256; b++) {
    int c = 0;
    for (int pos = 0; pos < 8; pos++)
      if (b >> pos & 1) {
        EXPECT_EQ(sieve_table[b][c++], pos) << "byte " << b;
      }
    EXPECT_EQ(sieve_table[b][8], c);
    for (; c < 8; c++) EXPECT_EQ(sieve_table[b][c], 0);
  }
  EXPECT_EQ(sieve_table[0][8], 0);
  EXPECT_EQ(sieve_table[0x81][0], 0);
  EXPECT_EQ(sieve_table[0x81][1], 7);
  EXPECT_EQ(sieve_table[0x81][8], 2);

  EXPECT_EQ(sieve_malloc(0), nullptr);
  unsigned int *block = sieve_malloc(33);  // two words
  ASSERT_NE(block, nullptr);
  block[1] = 1;
  free(block);
}

TEST(SieveSetUpDeathTest, FailedAllocationEndsTheProgram) {
  // the message goes to standard output, which the child sends to the
  // standard error that the death test reads
  EXPECT_EXIT(
      {
        dup2(2, 1);
        sieve_free();
        sieve_set_allocator([](size_t) -> void * { return nullptr; });
        sieve_init();
      },
      ::testing::ExitedWithCode(1), "ERROR: ");
}

// ---------------------------------------------------------- the solver
TEST(SieveEuclid, Table) {
  struct Case {
    int a, p, c, k;
  };
  const Case cases[] = {
      {3, 13, 0, 0},    {1, 13, 9, 9},     {2, 13, 1, 7},   {5, 13, 1, 8},   {12, 13, 1, 12},
      {1, 2750479, 2750478, 2750478},      {2750478, 2750479, 1, 2750478},  {7, 29, 28, 4},
      {1418, 1601, 1600, 0},  // no expected k: checked by the congruence alone
  };
  for (const Case &t : cases) {
    const int k = sieve_euclid_modified(t.a, t.p, t.c);
    EXPECT_GE(k, 0);
    EXPECT_LT(k, t.p);
    EXPECT_EQ((long long)t.a * k % t.p, t.c) << t.a << " " << t.p << " " << t.c;
    if (t.a != 1418) {
      EXPECT_EQ(k, t.k) << t.a << " " << t.p << " " << t.c;
    }
  }
}

TEST(SieveEuclid, RandomAgainstModularArithmetic) {
  const std::vector<int> &ps = gmp_odd_primes();
  std::mt19937_64 rng(12345);
  for (int n = 0; n < 200000; n++) {
    const int p = ps[rng() % ps.size()];
    const int a = 1 + (int)(rng() % (unsigned)(p - 1));
    const int c = (int)(rng() % (unsigned)p);
    const int k = sieve_euclid_modified(a, p, c);
    ASSERT_TRUE(k >= 0 && k < p && (long long)a * k % p == c) << a << " " << p << " " << c << " -> " << k;
  }
}

// ------------------------------------------------- class preparation
TEST_F(SieveFixture, ChosenPrimesSkipEveryPossibleDivisor) {
  // 50023: 500231 ≡ 7 (mod 8) and three larger primes ≡ 1 (mod 100046) that
  // are ≡ 3, 5, 5 (mod 8): all four can divide R[b]50023 for some base and
  // are left out; 50021 is itself in the table of primes.
  const unsigned int exps[] = {50021, 50023, 100003, 1299709, 3300019, 4294967291u};
  for (unsigned int exp : exps) {
    sieve_init_class(exp, 6, SIEVE_PRIMES_MAX);
    const std::vector<int> want = expected_primes(exp, SIEVE_PRIMES_MAX);
    ASSERT_EQ(want.size(), (size_t)SIEVE_PRIMES_MAX);
    for (int j = 0; j < SIEVE_PRIMES_MAX; j++) ASSERT_EQ(primes[j], want[j]) << "exp " << exp << " index " << j;
    const int first8[] = {3, 5, 7, 11, 13, 17, 19, 23};
    for (int j = 0; j < 8; j++) EXPECT_EQ(primes[j], first8[j]);
  }
  int skipped_50023 = 0;
  for (int q : gmp_odd_primes())
    if (q % 100046 == 1) skipped_50023++;
  EXPECT_EQ(skipped_50023, 4);
}

TEST_F(SieveFixture, FirstBitsOfAClass) {
  struct Case {
    unsigned int exp;
    unsigned long long k_start;
  };
  const Case cases[] = {{50021, 0}, {50021, 4619}, {3300019, 6}, {60000359, 1},
                        {4294967291u, 1000000000007ULL}, {1299709, 0xfffffffffff0000ULL}};
  for (const Case &t : cases) {
    sieve_init_class(t.exp, t.k_start, 25000);
    for (int j = 4; j < 25000; j++) {
      const unsigned int p = (unsigned)primes[j];
      ASSERT_LT((unsigned)k_init[j], p);
      const u128 f = (u128)2 * t.exp * ((u128)t.k_start + (u128)4620 * (unsigned)k_init[j]) + 1;
      ASSERT_EQ((unsigned)(f % p), 0u) << "exp " << t.exp << " p " << p;
    }
  }
  // k_start a multiple of p, and p dividing 2·exp·k_start + 1
  sieve_init_class(50021, 13ULL * 1000, 2000);
  EXPECT_EQ((u128)2 * 50021 * ((u128)13000 + 4620ULL * k_init[4]) % 13, 12u);
  sieve_init_class(50021, 11, 2000);  // 2·50021·11 + 1 = 1100463 = 13·84651
  EXPECT_EQ(k_init[4], 0);
}

// The tables of a class, joined, list exactly the bits that survive.
TEST_F(SieveFixture, CandidateTablesMatchTheReference) {
  struct Case {
    unsigned int exp;
    unsigned long long k_start;
    int limit;
    int table;
    size_t min_bits;
  };
  const size_t S = SIEVE_SIZE;
  const Case cases[] = {
      {50021, 0, 2000, 1, S + 300},
      {50021, 17, 200000, 33, S + 1000},
      {3300019, 6, 25000, 34, 2 * S + 10},
      {3300019, 6 + 4620ULL * 123456789, 200000, 256, 2 * S},
      {60000359, 1, 2000, 65536, 3 * S},
      {60000359, 4619, 25000, 65536, 2 * S},
      {4294967291u, 2311, 200000, 65536, 2 * S},
      {1299709, 0xfffffff00000000ULL + 5, 25000, 256, S + 5000},
      {50023, 1, 200000, 34, S / 2},
  };
  for (const Case &t : cases) {
    SCOPED_TRACE(testing::Message() << "exp " << t.exp << " k_start " << t.k_start << " limit " << t.limit
                                    << " table " << t.table);
    const std::vector<size_t> got = run_class(t.exp, t.k_start, t.limit, t.table, t.min_bits);
    ASSERT_FALSE(got.empty());
    const size_t nbits = got.back() + 1;
    const std::vector<unsigned char> alive = reference_bits(t.exp, t.k_start, t.limit, nbits);
    std::vector<size_t> want;
    for (size_t i = 0; i < nbits; i++)
      if (alive[i]) want.push_back(i);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(got[i], want[i]) << "survivor " << i;

    // the reference itself, at sampled bits (the last two of each segment
    // among them)
    const std::vector<int> q_list = expected_primes(t.exp, t.limit);
    std::vector<size_t> samples = {0, S - 2, S - 1, S, nbits - 1};
    std::mt19937_64 rng(t.exp ^ t.k_start);
    for (int n = 0; n < 20; n++) samples.push_back(rng() % nbits);
    for (size_t i : samples)
      if (i < nbits) {
        EXPECT_EQ(alive[i] != 0, survives_direct(t.exp, t.k_start, i, q_list)) << "bit " << i;
      }
  }
}

// SievePrimes changes between the classes of a stage, and the exponent
// between stages: every class is prepared as if it were the first.
TEST_F(SieveFixture, ClassesAfterOtherLimitsAndExponents) {
  struct Step {
    unsigned int exp;
    int limit;
  };
  const Step steps[] = {{3300019, 25000}, {3300019, 2000},  {3300019, 200000}, {3300019, 21875},
                        {50021, 28125},   {3300019, 25000}, {50021, 200000},   {50021, 2000}};
  unsigned long long k_start = 6;
  for (const Step &t : steps) {
    SCOPED_TRACE(testing::Message() << "exp " << t.exp << " limit " << t.limit);
    k_start += 4620ULL * 7919;
    const std::vector<size_t> got = run_class(t.exp, k_start, t.limit, 256, SIEVE_SIZE / 3);
    const std::vector<unsigned char> alive = reference_bits(t.exp, k_start, t.limit, got.back() + 1);
    std::vector<size_t> want;
    for (size_t i = 0; i < alive.size(); i++)
      if (alive[i]) want.push_back(i);
    ASSERT_TRUE(got == want);
    const std::vector<int> q_list = expected_primes(t.exp, t.limit);
    for (int j = 0; j < t.limit; j++) ASSERT_EQ(primes[j], q_list[j]);
  }
}

// A table whose last candidate is the segment's last bit leaves the resume
// point at the segment's end; the next table goes on with bit 0 of the next
// segment.
TEST_F(SieveFixture, TableEndingExactlyAtTheSegmentEnd) {
  const unsigned int exp = 3300019;
  const int limit = 25000;
  const std::vector<int> q_list = expected_primes(exp, limit);
  unsigned long long k_start = 6;
  while (!survives_direct(exp, k_start, SIEVE_SIZE - 1, q_list)) k_start += 4620;
  const std::vector<unsigned char> alive = reference_bits(exp, k_start, limit, 2 * SIEVE_SIZE);
  int in_segment = 0;
  for (int i = 0; i < SIEVE_SIZE; i++) in_segment += alive[i];
  int next_first = SIEVE_SIZE;
  while (!alive[next_first]) next_first++;

  for (int second_table : {1, 33, 34, 256}) {
    sieve_init_class(exp, k_start, limit);
    std::vector<unsigned int> ktab(in_segment);
    sieve_candidates(in_segment, ktab.data(), limit);
    EXPECT_EQ(ktab.back(), (unsigned)SIEVE_SIZE - 1);
    EXPECT_EQ(last_sieve, SIEVE_SIZE);
    std::vector<unsigned int> next(second_table);
    sieve_candidates(second_table, next.data(), limit);
    EXPECT_EQ(next[0], (unsigned)(next_first - SIEVE_SIZE));
    int expect_bit = next_first;
    for (int i = 0; i < second_table; i++) {
      ASSERT_EQ(next[i], (unsigned)(expect_bit - SIEVE_SIZE)) << "table of " << second_table << ", entry " << i;
      do expect_bit++;
      while (!alive[expect_bit]);
    }
  }
}

// A prime candidate f ≡ 1 (mod 2·exp) below the largest sieving prime can
// be a factor of R[b]exp (for bases other than 2 whatever f mod 8 is): the
// sieve must leave it in.
TEST_F(SieveFixture, PrimeCandidatesAreNeverSievedOut) {
  const unsigned int exps[] = {50021, 50023, 60013, 100003, 1299709};
  int checked = 0, mod8_3_or_5 = 0;
  for (unsigned int exp : exps) {
    for (unsigned long long k = 1; 2ULL * exp * k + 1 < 2750479ULL; k++) {
      const unsigned long long f = 2ULL * exp * k + 1;
      mpz_t z;
      mpz_init_set_ui(z, f);
      const bool prime = mpz_probab_prime_p(z, 30) != 0;
      mpz_clear(z);
      if (!prime) continue;
      checked++;
      if (f % 8 == 3 || f % 8 == 5) mod8_3_or_5++;
      sieve_init_class(exp, k, SIEVE_PRIMES_MAX);
      unsigned int ktab[1];
      sieve_candidates(1, ktab, SIEVE_PRIMES_MAX);
      EXPECT_EQ(ktab[0], 0u) << "exp " << exp << " f " << f;
    }
  }
  EXPECT_GT(checked, 5);
  EXPECT_GT(mod8_3_or_5, 1);
}
