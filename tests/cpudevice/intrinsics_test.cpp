// Device arithmetic at its edges, checked against exact reasoning: wide
// integers (unsigned __int128) and long double, which holds every float
// product and sum exactly enough to decide the rounding.
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "tests/support/cpu_device.h"

namespace {

float bits(uint32_t b) { return __uint_as_float(b); }

// Rounds an exactly known value (in long double, 64-bit mantissa) to float,
// nearest even: the reference for single roundings.
float round_to_float(long double x) { return static_cast<float>(x); }

TEST(Intrinsics, FloatToUnsignedTruncatesAndSaturates) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct {
    float in;
    unsigned out;
  } cases[] = {
      {0.0f, 0u},
      {-0.0f, 0u},
      {0.999999940f, 0u},
      {1.0f, 1u},
      {1.99999988f, 1u},
      {16777217.0f, 16777216u},  // 2^24 + 1 is not a float: rounds to 2^24
      {4294967040.0f, 4294967040u},  // largest float below 2^32
      {4294967296.0f, 0xffffffffu},  // 2^32
      {1e20f, 0xffffffffu},
      {inf, 0xffffffffu},
      {-0.5f, 0u},
      {-1.0f, 0u},
      {-1e20f, 0u},
      {-inf, 0u},
      {nan, 0u},
      {bits(0x00000001), 0u},  // smallest denormal
  };
  for (auto &c : cases) EXPECT_EQ(__float2uint_rz(c.in), c.out) << c.in;
  struct {
    float in;
    int out;
  } icases[] = {
      {-1.5f, -1}, {1.5f, 1}, {2147483520.0f, 2147483520}, {2147483648.0f, 0x7fffffff}, {-2147483648.0f, INT32_MIN},
      {-1e20f, INT32_MIN}, {nan, 0}, {inf, 0x7fffffff}, {-inf, INT32_MIN},
  };
  for (auto &c : icases) EXPECT_EQ(__float2int_rz(c.in), c.out) << c.in;
  EXPECT_EQ(__float2uint_rn(2.5f), 2u);  // ties to even
  EXPECT_EQ(__float2uint_rn(3.5f), 4u);
  EXPECT_EQ(__float2int_rn(-2.5f), -2);
}

TEST(Intrinsics, IntegerToFloatRoundsToNearestEven) {
  struct {
    unsigned in;
    float out;
  } cases[] = {
      {16777216u, 16777216.0f},
      {16777217u, 16777216.0f},  // tie: to even
      {16777219u, 16777220.0f},  // tie: to even (up)
      {16777218u, 16777218.0f},
      {0xffffffffu, 4294967296.0f},
      {0xffffff80u, 4294967296.0f},  // tie between 0xffffff00 and 2^32: even is 2^32
      {0xffffff7fu, 4294967040.0f},
  };
  for (auto &c : cases) EXPECT_EQ(__uint2float_rn(c.in), c.out) << c.in;
  EXPECT_EQ(__int2float_rn(-16777217), -16777216.0f);
  EXPECT_EQ(__int2float_rn(INT32_MIN), -2147483648.0f);
  std::mt19937 rng(7);
  for (int i = 0; i < 100000; ++i) {
    unsigned u = rng();
    ASSERT_EQ(__uint2float_rn(u), round_to_float(static_cast<long double>(u))) << u;
  }
}

TEST(Intrinsics, FusedMultiplyAddRoundsOnce) {
  // (1 + 2^-23)^2 - (1 + 2^-22) = 2^-46 exactly: lost by a separate
  // multiply, kept by the fused one
  float a = 1.0f + FLT_EPSILON;
  float c = -(1.0f + 2 * FLT_EPSILON);
  EXPECT_EQ(__fmaf_rn(a, a, c), std::ldexp(1.0f, -46));
  EXPECT_EQ(__fadd_rn(__fmul_rn(a, a), c), 0.0f);
  // a result in the denormal range is not flushed
  float tiny = bits(0x00800000);  // smallest normal
  EXPECT_EQ(__fmaf_rn(tiny, 0.5f, 0.0f), bits(0x00400000));
  EXPECT_EQ(__fmul_rn(tiny, 0.5f), bits(0x00400000));
  EXPECT_EQ(__fdiv_rn(tiny, 4.0f), bits(0x00200000));
  EXPECT_EQ(__fsub_rn(bits(0x00800001), tiny), bits(0x00000001));
  // random operands against the exact value (long double holds the
  // product of two floats exactly; the sum is exact too when the
  // exponents are close, which the ranges below ensure)
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> dist(0.5f, 2.0f);
  for (int i = 0; i < 100000; ++i) {
    float x = dist(rng), y = dist(rng), z = -dist(rng);
    long double exact = static_cast<long double>(x) * y + z;
    // exact needs at most 48 + a few bits: long double holds it
    ASSERT_EQ(__fmaf_rn(x, y, z), round_to_float(exact)) << x << " " << y << " " << z;
    ASSERT_EQ(__fmul_rn(x, y), round_to_float(static_cast<long double>(x) * y));
  }
}

TEST(Intrinsics, ReciprocalAndDivisionAreCorrectlyRounded) {
  std::mt19937 rng(3);
  for (int i = 0; i < 100000; ++i) {
    float x = std::ldexp(1.0f + (rng() & 0x7fffff) / 8388608.0f, static_cast<int>(rng() % 64) - 32);
    float y = std::ldexp(1.0f + (rng() & 0x7fffff) / 8388608.0f, static_cast<int>(rng() % 64) - 32);
    // the quotient is decided by the exact remainder: q is correctly rounded
    // when |x - q*y| <= |x - q'*y| for both neighbours q'
    float q = __fdiv_rn(x, y);
    long double r = std::fabs(static_cast<long double>(x) - static_cast<long double>(q) * y);
    long double up = std::fabs(static_cast<long double>(x) - static_cast<long double>(std::nextafter(q, 1e30f)) * y);
    long double dn = std::fabs(static_cast<long double>(x) - static_cast<long double>(std::nextafter(q, 0.0f)) * y);
    ASSERT_LE(r, up);
    ASSERT_LE(r, dn);
    ASSERT_EQ(__frcp_rn(y), __fdiv_rn(1.0f, y));
  }
  EXPECT_EQ(__frcp_rn(0.0f), std::numeric_limits<float>::infinity());
  EXPECT_EQ(__frcp_rn(4294967296.0f), bits(0x2f800000));  // 2^-32
}

TQ_CPU_KERNEL(float_ops, (float *out, float tiny)) {
  out[0] = __fmul_rn(tiny, 0.5f);
  out[1] = __fmaf_rn(tiny, 0.25f, 0.0f);
  out[2] = __fadd_rn(1.0f, 0x1p-24f);    // tie: stays 1
  out[3] = __fadd_rn(1.0f, 0x1.8p-24f);  // above the tie: up
  out[4] = __uint2float_rn(16777217u);
}

TEST(Intrinsics, WorkersKeepDenormalsAndRoundToNearest) {
  // the same operations on a worker thread, through a kernel
  reset_cpu_device();
  float *d;
  ASSERT_EQ(cudaMalloc(&d, 5 * sizeof(float)), cudaSuccess);
  TQ_LAUNCH(float_ops, 1, 1, 0, 0, d, bits(0x00800000));
  float h[5];
  ASSERT_EQ(cudaMemcpy(h, d, sizeof h, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(__float_as_uint(h[0]), 0x00400000u);
  EXPECT_EQ(__float_as_uint(h[1]), 0x00200000u);
  EXPECT_EQ(h[2], 1.0f);
  EXPECT_EQ(h[3], 1.0f + FLT_EPSILON);
  EXPECT_EQ(h[4], 16777216.0f);
  cudaFree(d);
  reset_cpu_device();
}

TEST(Intrinsics, BitCountsAndHighestBit) {
  struct {
    unsigned x;
    int popc, clz, ffs;
  } cases[] = {
      {0u, 0, 32, 0}, {1u, 1, 31, 1}, {0x80000000u, 1, 0, 32}, {0xffffffffu, 32, 0, 1}, {0x00010100u, 2, 15, 9},
  };
  for (auto &c : cases) {
    EXPECT_EQ(__popc(c.x), c.popc) << c.x;
    EXPECT_EQ(__clz(static_cast<int>(c.x)), c.clz) << c.x;
    EXPECT_EQ(__ffs(static_cast<int>(c.x)), c.ffs) << c.x;
  }
  EXPECT_EQ(__clzll(0), 64);
  EXPECT_EQ(__popcll(~0ull), 64);
  EXPECT_EQ(__brev(1u), 0x80000000u);
  EXPECT_EQ(__brev(0x12345678u), 0x1e6a2c48u);
}

TEST(Intrinsics, HighProductsMatchWideArithmetic) {
  std::mt19937_64 rng(11);
  std::vector<uint64_t> edge = {0, 1, 2, 0x7fffffff, 0x80000000, 0xffffffff, 0x7fffffffffffffffull,
                                0x8000000000000000ull, ~0ull};
  for (int i = 0; i < 2000; ++i) edge.push_back(rng());
  for (size_t i = 0; i < edge.size(); ++i)
    for (size_t j = 0; j < 12; ++j) {
      uint64_t a = edge[i], b = edge[(i * 7 + j * 131) % edge.size()];
      if (j < 9) b = edge[j];
      unsigned a32 = static_cast<unsigned>(a), b32 = static_cast<unsigned>(b);
      ASSERT_EQ(__umulhi(a32, b32), static_cast<unsigned>((static_cast<unsigned __int128>(a32) * b32) >> 32));
      __int128 sp = static_cast<__int128>(static_cast<int>(a32)) * static_cast<int>(b32);
      ASSERT_EQ(__mulhi(static_cast<int>(a32), static_cast<int>(b32)), static_cast<int>(sp >> 32));
      ASSERT_EQ(__umul64hi(a, b), static_cast<uint64_t>((static_cast<unsigned __int128>(a) * b) >> 64));
      // signed: the high half of the exact 128-bit product
      __int128 s = static_cast<__int128>(static_cast<int64_t>(a)) * static_cast<int64_t>(b);
      ASSERT_EQ(__mul64hi(static_cast<long long>(a), static_cast<long long>(b)), static_cast<long long>(s >> 64));
    }
  EXPECT_EQ(__mulhi(-1, 1), -1);
  EXPECT_EQ(__mul64hi(-1, 1), -1);
  EXPECT_EQ(__mulhi(INT32_MIN, INT32_MIN), 0x40000000);
}

TEST(Intrinsics, ShiftsOf32OrMoreGiveZero) {
  for (unsigned n = 0; n < 70; ++n) {
    unsigned x = 0xdeadbeefu;
    unsigned l = n >= 32 ? 0u : static_cast<unsigned>((static_cast<uint64_t>(x) << n) & 0xffffffffu);
    unsigned r = n >= 32 ? 0u : static_cast<unsigned>(static_cast<uint64_t>(x) >> n);
    EXPECT_EQ(tq_shl32(x, n), l) << n;
    EXPECT_EQ(tq_shr32(x, n), r) << n;
    uint64_t y = 0x0123456789abcdefull;
    EXPECT_EQ(tq_shl64(y, n), n >= 64 ? 0 : static_cast<uint64_t>((static_cast<unsigned __int128>(y) << n)));
    EXPECT_EQ(tq_shr64(y, n), n >= 64 ? 0 : y >> n);
  }
  EXPECT_EQ(tq_shl32(1u, 0xffffffffu), 0u);
}

TEST(Intrinsics, FunnelShiftsWrapOrClampTheCount) {
  const unsigned lo = 0x89abcdefu, hi = 0x01234567u;
  const unsigned __int128 pair = (static_cast<unsigned __int128>(hi) << 32) | lo;
  for (unsigned n = 0; n < 80; ++n) {
    unsigned w = n & 31, c = n > 32 ? 32 : n;
    EXPECT_EQ(__funnelshift_r(lo, hi, n), static_cast<unsigned>(pair >> w)) << n;
    EXPECT_EQ(__funnelshift_rc(lo, hi, n), static_cast<unsigned>(pair >> c)) << n;
    EXPECT_EQ(__funnelshift_l(lo, hi, n), static_cast<unsigned>((pair << w) >> 32)) << n;
    EXPECT_EQ(__funnelshift_lc(lo, hi, n), static_cast<unsigned>((pair << c) >> 32)) << n;
  }
  EXPECT_EQ(__funnelshift_rc(lo, hi, 32), hi);
  EXPECT_EQ(__funnelshift_lc(lo, hi, 32), lo);
  EXPECT_EQ(__funnelshift_r(lo, hi, 32), lo);
}

TEST(Intrinsics, BitCastsRoundTrip) {
  EXPECT_EQ(__float_as_uint(1.0f), 0x3f800000u);
  EXPECT_EQ(__float_as_int(-2.0f), static_cast<int>(0xc0000000u));
  EXPECT_EQ(__int_as_float(0x7f800000), std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(__uint_as_float(0x7fc00000u)));
  EXPECT_EQ(__float_as_uint(__uint_as_float(0x00000001u)), 1u);
}

}  // namespace
