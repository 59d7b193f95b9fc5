// mod_192_96 of each width against the true residue, for candidates f over
// the whole width and the inputs its callers give it: squares of residues,
// with and without the multiplication by a small base inside, and products
// of a residue with a large base.
#include <algorithm>

#include "kernels_support.h"

namespace {

// A random odd f of exactly `bits` bits; some at the ends of that range.
u128 random_f(std::mt19937_64 &rng, int bits) {
  const u128 top = static_cast<u128>(1) << (bits - 1);
  u128 v = (static_cast<u128>(rng()) << 64) | rng();
  switch (rng() % 8) {
    case 0: v = ~static_cast<u128>(0); break;           // 2^bits - 1
    case 1: v = static_cast<u128>(rng() & 0xffff); break;  // just above 2^(bits-1)
    default: break;
  }
  return (top | (v & (top - 1))) | 1;
}

u128 random_below(std::mt19937_64 &rng, u128 limit) {
  u128 v = (static_cast<u128>(rng()) << 64) | rng();
  if (rng() % 8 == 0) return limit - 1 - (rng() & 3) % limit;
  return v % limit;
}

// The square limit of each width: the caller keeps a below it.
u128 square_limit(int width_bits) {
  return static_cast<u128>(1) << (width_bits == 95 ? 95 : width_bits == 75 ? 80 : 64);
}

struct Outcome {
  double worst = 0;  // largest r / f seen
};

// Reduces x (times m when asked) modulo f with width w and checks the result.
void check_mod(const Width &w, u128 f, int192 x, bool multiply, unsigned int m, bool mul_inside, Outcome &out) {
  int96 r;
  w.mod(&r, x, to96(f), w.reciprocal(to96(f)), multiply, m, mul_inside);
  Mpz xm, fm, want, got, diff;
  mpz_set_192(xm.v, x);
  if (w.bits != 95) mpz_tdiv_r_2exp(xm.v, xm.v, 160);  // the narrower widths read w0…w4
  if (multiply && mul_inside) mpz_mul_ui(xm.v, xm.v, m);
  mpz_set_u128(fm.v, f);
  mpz_mod(want.v, xm.v, fm.v);
  mpz_set_u128(got.v, from96(r));
  mpz_sub(diff.v, got.v, want.v);
  ASSERT_TRUE(mpz_divisible_p(diff.v, fm.v) && mpz_sgn(diff.v) >= 0)
      << "width " << w.name << " f=" << u128_str(f) << " x=" << xm.str() << " m=" << m << " r=" << got.str();
  const double ratio = static_cast<double>(from96(r)) / static_cast<double>(f);
  out.worst = std::max(out.worst, ratio);
  ASSERT_LT(from96(r), 3 * f) << "width " << w.name << " f=" << u128_str(f) << " r=" << got.str();
}

int192 square_of(const Width &w, u128 a) {
  int192 x = {0, 0, 0, 0, 0, 0};
  if (w.bits == 95)
    tf95::square_96_192(&x, to96(a));
  else if (w.bits == 75)
    tf75::square_96_160(&x, to96(a));
  else
    tf64::square_96_128(&x, to96(a));
  return x;
}

class ModWidth : public ::testing::TestWithParam<int> {
 protected:
  const Width &w() const { return *all_widths()[GetParam()]; }
};

// 150000 candidates per width, each with a square and a multiplied square.
TEST_P(ModWidth, SquaresOfResiduesReduceToTheTrueResidue) {
  std::mt19937_64 rng(300 + GetParam());
  Outcome plain, multiplied;
  for (int i = 0; i < 600000; i++) {
    const int bits = 18 + static_cast<int>(rng() % (w().bits - 17));
    const u128 f = random_f(rng, bits);
    const u128 a = random_below(rng, std::min(2 * f, square_limit(w().bits)));
    const int192 x = square_of(w(), a);
    check_mod(w(), f, x, false, 0, true, plain);
    check_mod(w(), f, x, true, 2 + static_cast<unsigned int>(rng() % 9), true, multiplied);
    if (::testing::Test::HasFatalFailure()) return;
  }
  RecordProperty("worst_plain", std::to_string(plain.worst));
  RecordProperty("worst_multiplied", std::to_string(multiplied.worst));
  // the digit schedule leaves at most one extra f for bases up to 10
  EXPECT_LT(plain.worst, 2.0);
  EXPECT_LT(multiplied.worst, 2.0);
}

// The separate multiplication by a large base: a·|b| for a below 2f (the
// reduction's own output range) and |b| up to 2^31.
TEST_P(ModWidth, ProductsWithLargeBasesReduceToTheTrueResidue) {
  std::mt19937_64 rng(310 + GetParam());
  Outcome out;
  const unsigned int bases[] = {11u, 97u, 200u, 997u, 65536u, 2147483647u, 2147483648u};
  for (int i = 0; i < 600000; i++) {
    const int bits = 18 + static_cast<int>(rng() % (w().bits - 17));
    const u128 f = random_f(rng, bits);
    const u128 a = random_below(rng, 2 * f);
    const unsigned int m = (i & 1) ? bases[rng() % 7] : static_cast<unsigned int>(rng()) >> (rng() % 32);
    const u128 prod = a * m;  // below 2^127
    int192 x = {static_cast<unsigned int>(prod), static_cast<unsigned int>(prod >> 32),
                static_cast<unsigned int>(prod >> 64), static_cast<unsigned int>(prod >> 96), 0, 0};
    check_mod(w(), f, x, false, 0, true, out);
    if (::testing::Test::HasFatalFailure()) return;
  }
  RecordProperty("worst", std::to_string(out.worst));
  EXPECT_LT(out.worst, 2.0);
}

// Values just below and just above a multiple of f, where a quotient digit
// estimated one too high would show at once, over the range of squares.
TEST_P(ModWidth, ValuesNextToMultiplesOfF) {
  std::mt19937_64 rng(315 + GetParam());
  Outcome out;
  for (int i = 0; i < 300000; i++) {
    const int bits = 18 + static_cast<int>(rng() % (w().bits - 17));
    const u128 f = random_f(rng, bits);
    const u128 a_max = std::min(2 * f, square_limit(w().bits));
    Mpz x, fm, lim;
    mpz_set_u128(lim.v, a_max);
    mpz_mul(lim.v, lim.v, lim.v);  // the squares stay below a_max^2
    mpz_set_u128(fm.v, f);
    mpz_tdiv_q(lim.v, lim.v, fm.v);  // multiples of f up to there
    // a multiple count of random size, often at its extremes
    Mpz mcount;
    mpz_set_ui(mcount.v, rng());
    mpz_mul_2exp(mcount.v, mcount.v, 64);
    mpz_add_ui(mcount.v, mcount.v, rng());
    mpz_mul_2exp(mcount.v, mcount.v, 64);
    mpz_add_ui(mcount.v, mcount.v, rng());
    mpz_tdiv_q_2exp(mcount.v, mcount.v, rng() % 190);
    mpz_mod(mcount.v, mcount.v, lim.v);
    mpz_add_ui(mcount.v, mcount.v, 1);
    mpz_mul(x.v, mcount.v, fm.v);
    const unsigned long delta = 1 + (rng() % 4 == 0 ? rng() % 1000000 : rng() % 3);
    if (i & 1)
      mpz_sub_ui(x.v, x.v, delta);
    else
      mpz_add_ui(x.v, x.v, delta);
    if (mpz_sizeinbase(x.v, 2) > static_cast<size_t>(w().bits == 95 ? 190 : w().bits == 75 ? 160 : 128)) continue;
    const int192 xv = mpz_get_192(x.v);
    check_mod(w(), f, xv, false, 0, true, out);
    check_mod(w(), f, xv, true, 2 + static_cast<unsigned int>(rng() % 9), true, out);
    if (::testing::Test::HasFatalFailure()) return;
  }
  RecordProperty("worst", std::to_string(out.worst));
  EXPECT_LT(out.worst, 2.0);
}

// Inputs below f pass through; the multiplier is applied when asked for.
TEST_P(ModWidth, SmallInputsPassThrough) {
  std::mt19937_64 rng(320 + GetParam());
  for (int i = 0; i < 1000; i++) {
    const u128 f = random_f(rng, 30 + static_cast<int>(rng() % (w().bits - 29)));
    const u128 a = random_below(rng, f);
    const int192 x = {static_cast<unsigned int>(a), static_cast<unsigned int>(a >> 32),
                      static_cast<unsigned int>(a >> 64), 0, 0, 0};
    int96 r;
    w().mod(&r, x, to96(f), w().reciprocal(to96(f)), false, 7, true);
    ASSERT_EQ(from96(r), a);
    w().mod(&r, x, to96(f), w().reciprocal(to96(f)), true, 7, false);
    ASSERT_EQ(from96(r), a) << "the multiplication needs both requests";
  }
}

INSTANTIATE_TEST_SUITE_P(Widths, ModWidth, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int> &info) {
                           return std::string("w") + all_widths()[info.param]->name;
                         });

// The reciprocal: the float of f from its three words by two fused
// multiply-adds, and the quotient of the float with pattern 0x3f7ffffb.
TEST(Reciprocal, BitExactFloatChain) {
  std::mt19937_64 rng(330);
  for (int i = 0; i < 100000; i++) {
    const int96 f = to96(random_f(rng, 18 + static_cast<int>(rng() % 78)));
    const float w2 = static_cast<float>(f.w2), w1 = static_cast<float>(f.w1), w0 = static_cast<float>(f.w0);
    const float ff = std::fmaf(std::fmaf(w2, 4294967296.0f, w1), 4294967296.0f, w0);
    float num;
    const unsigned int pattern = 0x3f7ffffbu;
    std::memcpy(&num, &pattern, 4);
    const float want = num / ff;
    const float got = tf95::reciprocal_FC96(f);
    ASSERT_EQ(std::memcmp(&want, &got, 4), 0);
  }
  EXPECT_EQ(tf95::reciprocal_FC96(to96(1)), 0.99999970f);
}

}  // namespace
