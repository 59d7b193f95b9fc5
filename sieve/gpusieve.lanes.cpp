// The lane forms of the GPU sieve's kernels for the CPU device: their device
// code built once per SIMD target, registered for the targets this CPU runs.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "sieve/gpusieve.lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include <type_traits>

#include "cpudevice/lanes-inl.h"
#include "sieve/gpusieve.h"

#if TQ_LANES_TARGET
HWY_BEFORE_NAMESPACE();
namespace tq_lanes {
namespace HWY_NAMESPACE {

namespace first_bit {

typedef hn::ScalableTag<double> df64_t;
typedef hn::Vec<df64_t> vf64_t;
typedef hn::Rebind<int32_t, df64_t> di32h_t;  // half a vector of 32-bit words
typedef hn::Vec<di32h_t> vi32h_t;

// a mod p for whole numbers 0 <= a < 2^50 held in doubles, from rp, the
// double nearest 1/p.  The rounded a·rp is off a/p by less than
// (a/p)·2^-51 < 1/p: it stays below the next whole quotient, since
// a/p + 1/p = (a + 1)/p is at most that, and it can fall below the quotient
// only where p divides a; so the quotient q is exact or one too small, and
// one subtraction of p corrects the remainder a − q·p (exact: whole numbers
// below 2^53).
HWY_INLINE vf64_t mod(vf64_t a, vf64_t p, vf64_t rp) {
  const vf64_t q = hn::Floor(hn::Mul(a, rp));
  const vf64_t r = hn::NegMulAdd(q, p, a);
  return hn::IfThenElse(hn::Ge(r, p), hn::Sub(r, p), r);
}

// gs_first_bit for half a vector of primes and inverses (p < 2^24, the
// largest sieving prime being below 17 million): the same remainders by
// another route, every value a whole number below 2^49:
// k mod p from k's two 32-bit halves, x mod p as ((2·exp mod p)·(k mod p)
// + 1) mod p.
HWY_INLINE vi32h_t first_bits(vi32h_t p32, vi32h_t inv32, unsigned int exp, unsigned long long k) {
  const df64_t d;
  const vf64_t one = hn::Set(d, 1.0);
  vf64_t p = hn::PromoteTo(d, p32);
  p = hn::IfThenElse(hn::Eq(p, hn::Zero(d)), one, p);  // lanes that read no prime
  const vf64_t inv = hn::PromoteTo(d, inv32);
  const vf64_t rp = hn::Div(one, p);
  const vf64_t kl = hn::Set(d, static_cast<double>(k & 0xffffffffull));
  vf64_t km;
  if (k >> 32 == 0) {
    km = mod(kl, p, rp);
  } else {
    const vf64_t two32 = mod(hn::Set(d, 4294967296.0), p, rp);
    const vf64_t kh = mod(hn::Set(d, static_cast<double>(k >> 32)), p, rp);
    km = mod(hn::MulAdd(kh, two32, kl), p, rp);
  }
  const vf64_t e2 = mod(hn::Set(d, 2.0 * exp), p, rp);
  const vf64_t xm = mod(hn::MulAdd(e2, km, one), p, rp);
  const vf64_t bit = mod(hn::Mul(hn::Sub(p, xm), inv), p, rp);
  return hn::DemoteTo(di32h_t(), bit);
}

}  // namespace first_bit

// The lane form of gs_first_bit (sieve/gpusieve_kernels.inc.cu).
HWY_INLINE lane_u32 gs_first_bit(lane_u32 p, lane_u32 inv, unsigned int exp, unsigned long long k) {
  const di32_t di;
  const hn::Half<di32_t> dh;
  static_assert(std::is_same<hn::Half<di32_t>, first_bit::di32h_t>::value, "two halves of doubles per word vector");
  lane_u32 r;
  for (unsigned int i = 0; i < kVecs; i++) {
    const hn::Vec<di32_t> pv = hn::BitCast(di, p.v[i]), iv = hn::BitCast(di, inv.v[i]);
    const first_bit::vi32h_t lo = first_bit::first_bits(hn::LowerHalf(dh, pv), hn::LowerHalf(dh, iv), exp, k);
    const first_bit::vi32h_t hi = first_bit::first_bits(hn::UpperHalf(dh, pv), hn::UpperHalf(dh, iv), exp, k);
    r.v[i] = hn::BitCast(du32_t(), hn::Combine(di, hi, lo));
  }
  return r;
}

#include "sieve/gpusieve_kernels.inc.cu"

void register_gpusieve() {
  register_lane_kernel<calc_modular_inverses>(CalcModularInverses, "CalcModularInverses");
  register_lane_kernel<calc_bit_to_clear>(CalcBitToClear, "CalcBitToClear");
  register_lane_kernel<seg_sieve>(SegSieve, "SegSieve");
}

}  // namespace HWY_NAMESPACE
}  // namespace tq_lanes
HWY_AFTER_NAMESPACE();
#endif  // TQ_LANES_TARGET

#if HWY_ONCE
// called at program start by the unit of the kernels (sieve/gpusieve.cu)
void gpusieve_register_lanes() {
#define TQ_LANES_FN register_gpusieve
#include "cpudevice/lanes_register.inc"
#undef TQ_LANES_FN
}
#endif
