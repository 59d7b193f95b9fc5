// The whole candidate test of each width (the device function every kernel
// calls per candidate, run on the host) against exact modular exponentiation.
#include <algorithm>
#include <climits>
#include <vector>

#include "kernels_support.h"
#include "selftest/selftest_data.h"

namespace {

// The exact verdict, the exact residue and the device's, for one candidate.
void check_candidate(const Width &w, int base, unsigned int exp, int bit_min, u128 f) {
  const u128 want = exact_powmod(base, exp, f);
  const u128 got = device_residue(w, base, exp, bit_min, f);
  ASSERT_EQ(got, want) << "width " << w.name << " base " << base << " exp " << exp << " bit_min " << bit_min
                       << " f=" << u128_str(f);
  const bool factor = exact_is_factor(base, exp, f);
  ASSERT_EQ(device_hits(w, base, exp, bit_min, f), factor ? 1u : 0u)
      << "verdict, width " << w.name << " base " << base << " exp " << exp << " f=" << u128_str(f);
}

class CandidateWidth : public ::testing::TestWithParam<int> {
 protected:
  const Width &w() const { return *all_widths()[GetParam()]; }
};

// 400000 random candidates per width over every bit level up to the top one
// (a third of them at the top two levels), all listed bases and exponents up
// to 4294967291; the residue must be exact, not only the verdict.
TEST_P(CandidateWidth, RandomCandidatesGiveTheExactResidue) {
  std::mt19937_64 rng(400 + GetParam());
  int done = 0;
  while (done < 400000) {
    const int base = kBases[rng() % (sizeof kBases / sizeof kBases[0])];
    const unsigned int exp = random_exp(rng);
    const int level = (rng() % 3 == 0) ? w().bits - 1 - static_cast<int>(rng() % 2)
                                       : 17 + static_cast<int>(rng() % (w().bits - 17));
    u128 f;
    if (!random_candidate(rng, exp, level, f)) continue;
    // the stage may have started some bit levels lower
    const int bit_min = (rng() % 4 == 0) ? std::max(1, level - static_cast<int>(rng() % 40)) : level;
    check_candidate(w(), base, exp, bit_min, f);
    if (HasFatalFailure()) return;
    done++;
  }
}

// Small candidates with the largest prefix powers the split makes (base 10,
// the cap, stages that start low).
TEST_P(CandidateWidth, SmallCandidatesWithLargePrefixPowers) {
  std::mt19937_64 rng(410 + GetParam());
  int done = 0;
  while (done < 20000) {
    const int base = (rng() & 1) ? 10 : -9;
    const unsigned int exp = (rng() & 1) ? (1u << 23) + 2 * static_cast<unsigned int>(rng() % 100000) + 1
                                         : 0x9c000001u + 2 * static_cast<unsigned int>(rng() % 1000000);
    const int level = bitlen(2 * static_cast<u128>(exp)) + static_cast<int>(rng() % 6);
    u128 f;
    if (level >= w().bits || !random_candidate(rng, exp, level, f)) continue;
    check_candidate(w(), base, exp, 1, f);
    if (HasFatalFailure()) return;
    done++;
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, CandidateWidth, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return std::string("w") + all_widths()[info.param]->name;
                         });

// ------------------------------------------------------------ true factors
// f = q1·q2, two prime factors q = 2·k·p + 1 of the same R[b]p, found by
// search beforehand; the test checks every property again with GMP.
struct ProductFactor {
  int base;
  unsigned int exp;
  int level;
  const char *q1;
  const char *q2;
};

const ProductFactor kProducts[] = {
#include "product_factors.inc"
};

TEST(TrueFactors, ProductsOfTwoPrimeFactorsAtTheTopLevels) {
  int checked = 0;
  for (const ProductFactor &c : kProducts) {
    Mpz q1, q2, f;
    mpz_set_str(q1.v, c.q1, 10);
    mpz_set_str(q2.v, c.q2, 10);
    mpz_mul(f.v, q1.v, q2.v);
    ASSERT_EQ(mpz_sizeinbase(f.v, 2), static_cast<size_t>(c.level + 1)) << c.q1 << "·" << c.q2;
    for (const Mpz *q : {&q1, &q2}) {
      ASSERT_GT(mpz_probab_prime_p(q->v, 25), 0);
      ASSERT_EQ(mpz_fdiv_ui(q->v, 2ul * c.exp), 1ul);
    }
    const u128 fv = mpz_get_u128(f.v);
    ASSERT_TRUE(exact_is_factor(c.base, c.exp, fv));
    for (int i = 0; i < 3; i++) {
      const Width &w = *all_widths()[i];
      if (c.level >= w.bits) continue;
      for (int bit_min : {c.level, c.level - 7, 1}) {
        EXPECT_EQ(device_hits(w, c.base, c.exp, bit_min, fv), 1u)
            << "width " << w.name << " base " << c.base << " exp " << c.exp << " f=" << u128_str(fv);
        // the same candidate under the base of the other sign is no factor
        if (c.base != INT_MIN) {
          EXPECT_EQ(device_hits(w, -c.base, c.exp, bit_min, fv), 0u) << "width " << w.name << " base " << -c.base;
        }
        checked++;
      }
    }
  }
  EXPECT_GT(checked, 100);
}

// Divisors of generalized repunits with small exponents: R[b]e divides
// R[b](e·m) for odd m, and products of R[b]e for coprime odd e divide the
// number of their product's exponent.  These reach any bit level, the top
// levels of each width in particular.
TEST(TrueFactors, RepunitDivisorsAtEveryLevel) {
  std::mt19937_64 rng(420);
  int checked = 0, top = 0;
  for (int base : {2, 3, -3, 5, 6, 7, 10, -10, 12, -97, 200, 997, 65536, -65536, 2147483647, INT_MIN}) {
    // R[b]e for odd e, as long as it stays below 2^95
    struct R {
      unsigned int e;
      u128 v;
    };
    std::vector<R> rs;
    for (unsigned int e = 3; e < 200; e += 2) {
      Mpz b, p, q;
      mpz_set_si(b.v, base);
      mpz_pow_ui(p.v, b.v, e);
      mpz_sub_ui(p.v, p.v, 1);
      mpz_sub_ui(b.v, b.v, 1);
      mpz_divexact(q.v, p.v, b.v);
      mpz_abs(q.v, q.v);
      if (mpz_sizeinbase(q.v, 2) > 95) break;
      rs.push_back({e, mpz_get_u128(q.v)});
    }
    std::vector<R> fs = rs;
    for (size_t i = 0; i < rs.size(); i++)
      for (size_t j = i + 1; j < rs.size(); j++) {
        unsigned int x = rs[i].e, y = rs[j].e;
        while (y) {
          unsigned int t = x % y;
          x = y;
          y = t;
        }
        if (x != 1 || bitlen(rs[i].v) + bitlen(rs[j].v) > 96) continue;
        const u128 p = rs[i].v * rs[j].v;
        if (bitlen(p) <= 95) fs.push_back({rs[i].e * rs[j].e, p});
      }
    for (const R &r : fs) {
      // an odd exponent of at least 50000 that is a multiple of e
      unsigned int m = (50000u / r.e) | 1u;
      m += 2 * static_cast<unsigned int>(rng() % 5000);
      const unsigned int exp = r.e * m;
      if (r.v <= 2 * static_cast<u128>(exp) + 1) continue;  // every candidate is at least 2·exp + 1
      ASSERT_TRUE(exact_is_factor(base, exp, r.v)) << base << " " << exp << " " << u128_str(r.v);
      const int level = bitlen(r.v) - 1;
      for (int i = 0; i < 3; i++) {
        const Width &w = *all_widths()[i];
        if (level >= w.bits) continue;
        if (level == w.bits - 1) top++;
        ASSERT_EQ(device_hits(w, base, exp, level, r.v), 1u)
            << "width " << w.name << " base " << base << " exp " << exp << " f=" << u128_str(r.v);
        checked++;
      }
    }
  }
  EXPECT_GT(checked, 300);
  EXPECT_GT(top, 10);
}

// The rows of the self-test table given by value: rows 1 to 26 and the first
// and last row of each large block, through every width that holds them.
TEST(TrueFactors, ListedSelfTestRows) {
  struct Row {
    int row;
    int base;
    unsigned int exp;
    int bit_min;
    unsigned long long k;
  };
  const Row rows[] = {
      {1, 23, 3300019u, 25, 6ull},           {2, 23, 3300019u, 49, 154734387ull},
      {3, 3, 60000359u, 26, 1ull},           {4, 3, 60000359u, 43, 94699ull},
      {5, 3, 60000359u, 70, 11363948088582ull}, {6, 4, 60000359u, 26, 1ull},
      {7, 4, 60000359u, 35, 415ull},         {8, 4, 60000359u, 62, 49800298386ull},
      {9, 5, 60000359u, 26, 1ull},           {10, 5, 60000359u, 45, 317196ull},
      {11, 5, 60000359u, 71, 38063748063925ull}, {12, 6, 60000359u, 26, 1ull},
      {13, 6, 60000359u, 30, 10ull},         {14, 6, 60000359u, 56, 1200007191ull},
      {15, 7, 60000359u, 26, 1ull},          {16, 8, 60000359u, 26, 1ull},
      {17, 8, 60000359u, 30, 12ull},         {18, 8, 60000359u, 57, 1440008629ull},
      {19, 9, 60000359u, 26, 1ull},          {20, 9, 60000359u, 43, 94699ull},
      {21, 9, 60000359u, 70, 11363948088582ull}, {22, 12, 60000359u, 26, 1ull},
      {23, 17, 3300019u, 25, 6ull},          {24, 17, 3300019u, 32, 1016ull},
      {25, 17, 3300019u, 48, 77928087ull},   {26, 17, 3300019u, 35, 7820ull},
      {27, -3, 2138551u, 23, 3ull},          {1026, -3, 2103011u, 45, 11015295ull},
      {1027, -5, 1456391u, 21, 1ull},        {2026, -5, 1492607u, 45, 15735889ull},
      {2027, -25, 247369u, 19, 2ull},        {3026, -25, 218993u, 41, 9343342ull},
      {3027, -97, 147401u, 18, 1ull},        {4026, -97, 213947u, 41, 9963178ull},
      {4027, 2, 50804297u, 67, 1777608657747ull}, {6893, 2, 500953u, 79, 895189023449202923ull},
      {6894, 10, 2866499u, 22, 1ull},        {9915, 10, 422057u, 74, 33049396387644000ull},
      {5355, 2, 3321933971u, 32, 1ull},      {6624, 2, 100043u, 17, 1ull},
      {8415, 10, 442487u, 83, 18301568359523242500ull},
  };
  for (const Row &r : rows) {
    const u128 f = 2 * static_cast<u128>(r.k) * r.exp + 1;
    ASSERT_EQ(bitlen(f) - 1, r.bit_min) << "row " << r.row;
    ASSERT_TRUE(exact_is_factor(r.base, r.exp, f)) << "row " << r.row;
    for (int i = 0; i < 3; i++) {
      const Width &w = *all_widths()[i];
      if (r.bit_min + 1 > w.bits) continue;
      EXPECT_EQ(device_hits(w, r.base, r.exp, r.bit_min, f), 1u) << "row " << r.row << " width " << w.name;
    }
  }
}

// Every row of the program's self-test table through every width that holds
// its bit level, against the exact residue (rows that are no factor in exact
// arithmetic are counted, not tested).
TEST(TrueFactors, WholeSelfTestTable) {
  int not_factors = 0, checked = 0;
  for (int i = 0; i < SELFTEST_CASE_COUNT; i++) {
    const selftest_case_t c = selftest_cases(i);
    const u128 f = 2 * static_cast<u128>(c.k) * c.exp + 1;
    if (!exact_is_factor(c.base, c.exp, f)) {
      not_factors++;
      continue;
    }
    for (int j = 0; j < 3; j++) {
      const Width &w = *all_widths()[j];
      if (c.bit_min + 1 > w.bits) continue;
      ASSERT_EQ(device_hits(w, c.base, c.exp, c.bit_min, f), 1u)
          << "row " << i + 1 << " width " << w.name << " base " << c.base << " exp " << c.exp;
      checked++;
    }
  }
  EXPECT_EQ(not_factors, 0);
  EXPECT_GT(checked, 20000);
}

// f = 1 (k = 0) is never a factor; a residue of f - 1 counts only for a
// negative base and 1 only for a positive one.
TEST(Verdict, SignOfTheBaseAndTheTrivialCandidate) {
  for (int i = 0; i < 3; i++) {
    const Width &w = *all_widths()[i];
    for (int base : {2, -2, 3, -3, 10, -10})
      for (int bit_min : {1, 30}) EXPECT_EQ(device_hits(w, base, 50021u, bit_min, 1), 0u) << w.name << " " << base;
    // 2p + 1 = 120000719 divides 3^p - 1 (3 is a square mod 120000719) and 3^p + 1 not
    EXPECT_EQ(device_hits(w, 3, 60000359u, 26, 120000719u), 1u);
    EXPECT_EQ(device_hits(w, -3, 60000359u, 26, 120000719u), 0u);
    // 2p + 1 divides 7^p + 1 (7 is not a square mod 120000719): a factor of R[-7]p
    const bool seven_is_square = exact_is_factor(7, 60000359u, 120000719u);
    EXPECT_EQ(device_hits(w, 7, 60000359u, 26, 120000719u), seven_is_square ? 1u : 0u);
    EXPECT_EQ(device_hits(w, -7, 60000359u, 26, 120000719u), seven_is_square ? 0u : 1u);
  }
}

}  // namespace
