// The exponent split and the product routines of the precomputed power.
#include <algorithm>
#include <climits>

#include "kernels_support.h"

namespace {

struct SplitCase {
  unsigned int exp;
  int base;
  int bit_min;
  int cap;
  int tail_bits;
  int exp_prefix;
};

TEST(ExponentSplit, KnownSplits) {
  // The expected prefix is what the shift leaves: 422057 >> 14 = 25. The cap matters for 2^24 +
  // 12345, where cap 20 gives 32 (shift 19) and cap 16 gives 16 (shift 20). Bases 12, -12, INT_MIN
  // and INT_MAX keep just the top bit, 422057 >> 18 = 1.
  const SplitCase cases[] = {
      {422057u, 10, 60, 20, 14, 25},     {422057u, 10, 60, 16, 14, 25},
      {50021u, 2, 1, 20, 12, 12},        {50021u, 2, 1, 16, 12, 12},
      {50021u, 10, 94, 20, 10, 48},      {422057u, -3, 70, 20, 14, 25},
      {422057u, -3, 70, 16, 14, 25},     {(1u << 24) + 12345u, 2, 1, 20, 19, 32},
      {(1u << 24) + 12345u, 2, 1, 16, 20, 16}, {4294967291u, 10, 94, 20, 27, 31},
      {422057u, 12, 60, 20, 18, 1},      {422057u, -12, 60, 16, 18, 1},
      {422057u, INT_MIN, 60, 20, 18, 1}, {422057u, INT_MAX, 60, 20, 18, 1},
  };
  for (const SplitCase &c : cases) {
    for (prefix_product_t product : {mul96, mul75, mul64}) {
      // Cap 20 is paired with the six-word product and cap 16 with the two five-word products, so
      // a cap 16 row runs twice.
      if (product == mul96 && c.cap != 20) continue;
      if (product != mul96 && c.cap != 16) continue;
      int tail_bits = -1;
      int192 pp;
      exponent_split(c.exp, c.base, c.bit_min, c.cap, product, &tail_bits, &pp);
      EXPECT_EQ(tail_bits, c.tail_bits) << c.exp << " " << c.base << " " << c.bit_min;
      EXPECT_EQ(static_cast<int>(c.exp >> tail_bits), c.exp_prefix) << c.exp << " " << c.base;
      Mpz want, got;
      // The prefix power is built from the magnitude, so base -3 must give 3^25, without a sign.
      mpz_ui_pow_ui(want.v, base_magnitude(c.base), c.exp_prefix);
      mpz_set_192(got.v, pp);
      EXPECT_EQ(mpz_cmp(want.v, got.v), 0) << c.exp << " " << c.base << ": " << got.str() << " != " << want.str();
      if (product != mul96) {
        // mul75 and mul64 leave w5 as they find it, so this zero has to come from how
        // exponent_split sets up the result.
        EXPECT_EQ(pp.w5, 0u);
      }
    }
  }
}

TEST(ExponentSplit, WidthWrappersUseTheirCaps) {
  int t95, t75, t64;
  int192 p95, p75, p64;
  // This exponent tells the caps apart: 16777993 >> 19 = 32 gives 2^32, a lone 1 in w1, while >>
  // 20 = 16 gives 2^16 = 65536 in w0.
  const unsigned int exp = (1u << 24) + 777u;
  exponent_split_95(exp, 2, 1, &t95, &p95);
  exponent_split_75(exp, 2, 1, &t75, &p75);
  exponent_split_64(exp, 2, 1, &t64, &p64);
  EXPECT_EQ(t95, 19);
  EXPECT_EQ(p95.w1, 1u);
  EXPECT_EQ(p95.w0, 0u);
  EXPECT_EQ(t75, 20);
  EXPECT_EQ(p75.w0, 65536u);
  EXPECT_EQ(t64, 20);
  EXPECT_EQ(p64.w0, 65536u);
}

TEST(ExponentSplit, MostNegativeBase) {
  EXPECT_EQ(base_magnitude(INT_MIN), 2147483648u);
  EXPECT_EQ(base_magnitude(-3), 3u);
  EXPECT_EQ(base_magnitude(INT_MAX), 2147483647u);
  int tail_bits;
  int192 pp;
  // The prefix is 1 here, so the result is the magnitude itself, 2^31, which fits w0 only as an
  // unsigned value.
  exponent_split_95(422057u, INT_MIN, 94, &tail_bits, &pp);
  EXPECT_EQ(pp.w0, 2147483648u);
  EXPECT_EQ(pp.w1 | pp.w2 | pp.w3 | pp.w4 | pp.w5, 0u);
}

// Every split of a valid exponent leaves a prefix power within the range the
// first quotient digit of its width can take (below 2^32) for the smallest
// candidate of the stage, for every base up to 10 and every lower bit level.
size_t bits192(int192 x) {
  Mpz m;
  mpz_set_192(m.v, x);
  return mpz_sizeinbase(m.v, 2);
}

TEST(ExponentSplit, PrefixPowersStayInRange) {
  for (unsigned int exp : {50021u, 100003u, 422057u, 2866499u, 8388617u, 16777259u, 60000359u, 1000000007u,
                           2147483659u, 3321933971u, 4294967291u})
    for (int base = 2; base <= 10; base++)
      for (int bit_min = 1; bit_min <= 94; bit_min++) {
        // the smallest candidate: 2·exp + 1, and not much below 2^bit_min
        const int f_bits = std::max(bit_min - 1, bitlen(2 * static_cast<u128>(exp) + 1) - 1);
        int tail_bits;
        int192 pp;
        exponent_split_95(exp, base, bit_min, &tail_bits, &pp);
        ASSERT_GE(tail_bits, 1);
        // At most n bits means below 2^n, so dividing by 2^f_bits and by 2^75 leaves less than
        // 2^32. For exponent 50021 at bit_min 1, 2·exp + 1 = 100043 gives f_bits = 16 and a limit
        // of 123 bits.
        ASSERT_LE(bits192(pp), static_cast<size_t>(f_bits + 75 + 32)) << exp << " " << base << " " << bit_min;
        if (bit_min <= 74) {
          exponent_split_75(exp, base, bit_min, &tail_bits, &pp);
          ASSERT_LE(bits192(pp), static_cast<size_t>(f_bits + 55 + 32)) << exp << " " << base << " " << bit_min;
        }
        if (bit_min <= 63) {
          exponent_split_64(exp, base, bit_min, &tail_bits, &pp);
          ASSERT_LE(bits192(pp), static_cast<size_t>(f_bits + 55 + 32)) << exp << " " << base << " " << bit_min;
          // f_bits is at most 62 here, so the limit above still allows 149 bits; this check is
          // tighter and keeps the power within four words.
          ASSERT_EQ(pp.w4, 0u) << exp << " " << base << " " << bit_min;
        }
      }
}

TEST(ProductRoutines, WrapAtTheirWidth) {
  std::mt19937_64 rng(201);
  for (int i = 0; i < 20000; i++) {
    int192 b = {static_cast<unsigned int>(rng()), static_cast<unsigned int>(rng()), static_cast<unsigned int>(rng()),
                static_cast<unsigned int>(rng()), static_cast<unsigned int>(rng()), static_cast<unsigned int>(rng())};
    const unsigned int a = static_cast<unsigned int>(rng());
    Mpz x, want;
    mpz_set_192(x.v, b);
    mpz_mul_ui(want.v, x.v, a);
    mpz_tdiv_r_2exp(want.v, want.v, 192);
    int192 r = b;
    mul96(&r, a, r);  // in place, as the launchers use it
    Mpz got;
    mpz_set_192(got.v, r);
    ASSERT_EQ(mpz_cmp(got.v, want.v), 0);

    mpz_tdiv_r_2exp(x.v, x.v, 160);
    mpz_mul_ui(want.v, x.v, a);
    mpz_tdiv_r_2exp(want.v, want.v, 160);
    for (prefix_product_t p : {mul75, mul64}) {
      int192 s = b;
      // A marker in w5 shows that the five-word routines leave that word alone; it is cleared
      // afterwards because mpz_set_192 takes w5 into the number.
      s.w5 = 0x5a5a5a5au;
      p(&s, a, s);
      ASSERT_EQ(s.w5, 0x5a5a5a5au);
      s.w5 = 0;
      mpz_set_192(got.v, s);
      ASSERT_EQ(mpz_cmp(got.v, want.v), 0);
    }
  }
}

}  // namespace
