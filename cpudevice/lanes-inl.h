// Lane vectors of the CPU device: the word types and the thread group of the
// lane path, for one Highway target (include it once per target, after
// <hwy/highway.h>, from a lane unit; see cpudevice/lanes.h).
//
// A lane group runs the threads first … first + count − 1 of a block, one
// thread per lane of a vector: lane_u32 holds one 32-bit word per thread,
// lane_f32 one single-precision value, lane_mask one truth value.  Every
// operation does in each lane exactly what the GPU instruction of the same
// name does for its thread (include/tq_words.h names them for plain words):
// IEEE single precision rounded to nearest without fused steps the GPU does
// not fuse, 32-bit wrap-around, carries as masks.  The device code written
// for words W therefore gives, lane for lane, the scalar path's results.
#include <hwy/highway.h>

// 1 for the targets with lane forms (AVX-512, AVX2); a lane unit builds its
// kernels for these only.
#undef TQ_LANES_TARGET
#if HWY_TARGET == HWY_AVX3 || HWY_TARGET == HWY_AVX2
#define TQ_LANES_TARGET 1
#else
#define TQ_LANES_TARGET 0
#endif

#if defined(TQ_CPUDEVICE_LANES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef TQ_CPUDEVICE_LANES_INL_H_
#undef TQ_CPUDEVICE_LANES_INL_H_
#else
#define TQ_CPUDEVICE_LANES_INL_H_
#endif
#if TQ_LANES_TARGET

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <tuple>
#include <utility>

#include "cpudevice.h"
#include "tq_words.h"

HWY_BEFORE_NAMESPACE();
namespace tq_lanes {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

typedef hn::ScalableTag<uint32_t> du32_t;
typedef hn::RebindToSigned<du32_t> di32_t;
typedef hn::RebindToFloat<du32_t> df32_t;
typedef hn::RepartitionToWide<du32_t> du64_t;
typedef hn::Vec<du32_t> vu32_t;
typedef hn::Vec<df32_t> vf32_t;
typedef hn::Mask<du32_t> mask_t;

// A lane group holds kVecs vectors of kVecLanes threads each: the
// arithmetic of one thread is a long chain of dependent steps, and two
// independent chains side by side keep the core's vector units busy.
constexpr unsigned int kVecLanes = static_cast<unsigned int>(hn::MaxLanes(du32_t()));
constexpr unsigned int kVecs = 2;
// Threads per lane group of this target.
constexpr unsigned int kLanes = kVecs * kVecLanes;

// The plain-word forms stay visible next to the lane forms.
using ::tq_any;
using ::tq_fdiv;
using ::tq_fma;
using ::tq_fmul;
using ::tq_f2u_rz;
using ::tq_mulhi;
using ::tq_mulhi_s;
using ::tq_neg;
using ::tq_shl;
using ::tq_popc;
using ::tq_top_bit;
using ::tq_select;
using ::tq_u2f;

// ------------------------------------------------------------------ types
struct lane_mask {
  mask_t m[kVecs];
};

struct lane_u32 {
  vu32_t v[kVecs];
  lane_u32() = default;
  // the same word in every lane
  HWY_INLINE lane_u32(unsigned int c) {
    for (unsigned int i = 0; i < kVecs; i++) v[i] = hn::Set(du32_t(), c);
  }
};

struct lane_f32 {
  vf32_t v[kVecs];
  lane_f32() = default;
  HWY_INLINE lane_f32(float c) {
    for (unsigned int i = 0; i < kVecs; i++) v[i] = hn::Set(df32_t(), c);
  }
};

// The operation op on each vector of the operands.
#define TQ_LANES_MAP(R, expr) \
  R r;                        \
  for (unsigned int i = 0; i < kVecs; i++) r.TQ_LANES_FIELD_##R[i] = (expr); \
  return r
#define TQ_LANES_FIELD_lane_u32 v
#define TQ_LANES_FIELD_lane_f32 v
#define TQ_LANES_FIELD_lane_mask m

// The lanes' words in memory, kLanes of them.
HWY_INLINE lane_u32 load_lanes(const uint32_t *p) { TQ_LANES_MAP(lane_u32, hn::LoadU(du32_t(), p + i * kVecLanes)); }
HWY_INLINE void store_lanes(lane_u32 a, uint32_t *p) {
  for (unsigned int i = 0; i < kVecs; i++) hn::StoreU(a.v[i], du32_t(), p + i * kVecLanes);
}

// ------------------------------------------------------------------ masks
HWY_INLINE lane_mask operator&(lane_mask a, lane_mask b) { TQ_LANES_MAP(lane_mask, hn::And(a.m[i], b.m[i])); }
HWY_INLINE lane_mask operator|(lane_mask a, lane_mask b) { TQ_LANES_MAP(lane_mask, hn::Or(a.m[i], b.m[i])); }
HWY_INLINE lane_mask operator!(lane_mask a) { TQ_LANES_MAP(lane_mask, hn::Not(a.m[i])); }
HWY_INLINE bool tq_any(lane_mask a) {
  mask_t m = a.m[0];
  for (unsigned int i = 1; i < kVecs; i++) m = hn::Or(m, a.m[i]);
  return !hn::AllFalse(du32_t(), m);
}
HWY_INLINE lane_u32 tq_select(lane_mask m, lane_u32 a, lane_u32 b) {
  TQ_LANES_MAP(lane_u32, hn::IfThenElse(m.m[i], a.v[i], b.v[i]));
}
HWY_INLINE lane_f32 tq_select(lane_mask m, lane_f32 a, lane_f32 b) {
  TQ_LANES_MAP(lane_f32, hn::IfThenElse(hn::RebindMask(df32_t(), m.m[i]), a.v[i], b.v[i]));
}
// The lanes set in m, one bit per lane.
HWY_INLINE uint64_t mask_bits(lane_mask m) {
  uint64_t r = 0;
  for (unsigned int i = 0; i < kVecs; i++) {
    uint8_t bits[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    hn::StoreMaskBits(du32_t(), m.m[i], bits);
    uint64_t part = 0;
    for (int j = 7; j >= 0; j--) part = (part << 8) | bits[j];
    r |= part << (i * kVecLanes);
  }
  return r;
}
// The first n lanes.
HWY_INLINE lane_mask first_lanes(unsigned int n) {
  TQ_LANES_MAP(lane_mask, hn::FirstN(du32_t(), n > i * kVecLanes ? n - i * kVecLanes : 0u));
}

// --------------------------------------------------------------- integers
HWY_INLINE lane_u32 operator+(lane_u32 a, lane_u32 b) { TQ_LANES_MAP(lane_u32, hn::Add(a.v[i], b.v[i])); }
HWY_INLINE lane_u32 operator-(lane_u32 a, lane_u32 b) { TQ_LANES_MAP(lane_u32, hn::Sub(a.v[i], b.v[i])); }
// low 32 bits of the product
HWY_INLINE lane_u32 operator*(lane_u32 a, lane_u32 b) { TQ_LANES_MAP(lane_u32, hn::Mul(a.v[i], b.v[i])); }
HWY_INLINE lane_u32 operator&(lane_u32 a, lane_u32 b) { TQ_LANES_MAP(lane_u32, hn::And(a.v[i], b.v[i])); }
HWY_INLINE lane_u32 operator|(lane_u32 a, lane_u32 b) { TQ_LANES_MAP(lane_u32, hn::Or(a.v[i], b.v[i])); }
HWY_INLINE lane_u32 operator^(lane_u32 a, lane_u32 b) { TQ_LANES_MAP(lane_u32, hn::Xor(a.v[i], b.v[i])); }
HWY_INLINE lane_u32 operator~(lane_u32 a) { TQ_LANES_MAP(lane_u32, hn::Not(a.v[i])); }
// shifts by a count below 32, the same in all lanes
HWY_INLINE lane_u32 operator<<(lane_u32 a, int n) { TQ_LANES_MAP(lane_u32, hn::ShiftLeftSame(a.v[i], n)); }
HWY_INLINE lane_u32 operator>>(lane_u32 a, int n) { TQ_LANES_MAP(lane_u32, hn::ShiftRightSame(a.v[i], n)); }
// shifts by counts per lane (32 or more give 0)
HWY_INLINE lane_u32 operator<<(lane_u32 a, lane_u32 n) { TQ_LANES_MAP(lane_u32, hn::operator<<(a.v[i], n.v[i])); }
HWY_INLINE lane_u32 operator>>(lane_u32 a, lane_u32 n) { TQ_LANES_MAP(lane_u32, hn::operator>>(a.v[i], n.v[i])); }
HWY_INLINE lane_u32 &operator+=(lane_u32 &a, lane_u32 b) { return a = a + b; }
HWY_INLINE lane_u32 &operator-=(lane_u32 &a, lane_u32 b) { return a = a - b; }
HWY_INLINE lane_u32 &operator&=(lane_u32 &a, lane_u32 b) { return a = a & b; }
HWY_INLINE lane_u32 &operator|=(lane_u32 &a, lane_u32 b) { return a = a | b; }
HWY_INLINE lane_u32 &operator<<=(lane_u32 &a, int n) { return a = a << n; }
HWY_INLINE lane_u32 &operator>>=(lane_u32 &a, int n) { return a = a >> n; }

// unsigned comparisons
HWY_INLINE lane_mask operator==(lane_u32 a, lane_u32 b) { TQ_LANES_MAP(lane_mask, hn::Eq(a.v[i], b.v[i])); }
HWY_INLINE lane_mask operator!=(lane_u32 a, lane_u32 b) { TQ_LANES_MAP(lane_mask, hn::Ne(a.v[i], b.v[i])); }
HWY_INLINE lane_mask operator<(lane_u32 a, lane_u32 b) { TQ_LANES_MAP(lane_mask, hn::Lt(a.v[i], b.v[i])); }
HWY_INLINE lane_mask operator>(lane_u32 a, lane_u32 b) { TQ_LANES_MAP(lane_mask, hn::Gt(a.v[i], b.v[i])); }
HWY_INLINE lane_mask operator<=(lane_u32 a, lane_u32 b) { return !(b < a); }
HWY_INLINE lane_mask operator>=(lane_u32 a, lane_u32 b) { return !(a < b); }

// high 32 bits of the product: the 64-bit products of the even and of the
// odd lanes, their high halves put back in place
HWY_INLINE vu32_t mulhi_vec(vu32_t a, vu32_t b) {
  const du32_t d;
  const du64_t d64;
  const auto even = hn::MulEven(a, b);
  const auto odd = hn::MulEven(hn::BitCast(d, hn::ShiftRight<32>(hn::BitCast(d64, a))),
                               hn::BitCast(d, hn::ShiftRight<32>(hn::BitCast(d64, b))));
  return hn::OddEven(hn::BitCast(d, odd), hn::BitCast(d, hn::ShiftRight<32>(even)));
}
HWY_INLINE lane_u32 tq_mulhi(lane_u32 a, lane_u32 b) { TQ_LANES_MAP(lane_u32, mulhi_vec(a.v[i], b.v[i])); }

// the product's high word, the words taken as signed
HWY_INLINE vu32_t mulhi_s_vec(vu32_t a, vu32_t b) {
  const du32_t d;
  const di32_t di;
  const hn::RepartitionToWide<di32_t> di64;
  const auto sa = hn::BitCast(di, a), sb = hn::BitCast(di, b);
  const auto even = hn::MulEven(sa, sb);
  const auto odd = hn::MulEven(hn::BitCast(di, hn::ShiftRight<32>(hn::BitCast(di64, sa))),
                               hn::BitCast(di, hn::ShiftRight<32>(hn::BitCast(di64, sb))));
  return hn::OddEven(hn::BitCast(d, odd), hn::BitCast(d, hn::ShiftRight<32>(even)));
}
HWY_INLINE lane_u32 tq_mulhi_s(lane_u32 a, lane_u32 b) { TQ_LANES_MAP(lane_u32, mulhi_s_vec(a.v[i], b.v[i])); }
// the word's sign bit
HWY_INLINE lane_mask tq_neg(lane_u32 a) {
  TQ_LANES_MAP(lane_mask, hn::RebindMask(du32_t(), hn::Lt(hn::BitCast(di32_t(), a.v[i]), hn::Zero(di32_t()))));
}
// shifts by counts per lane, 32 or more giving 0
HWY_INLINE lane_u32 tq_shl(lane_u32 a, lane_u32 n) { return a << n; }

HWY_INLINE lane_u32 tq_popc(lane_u32 a) { TQ_LANES_MAP(lane_u32, hn::PopulationCount(a.v[i])); }
// index of the highest set bit (a ≠ 0): the bits below it set, counted
HWY_INLINE lane_u32 tq_top_bit(lane_u32 a) {
  a |= a >> 1;
  a |= a >> 2;
  a |= a >> 4;
  a |= a >> 8;
  a |= a >> 16;
  return tq_popc(a) - 1u;
}

// ----------------------------------------------------------------- floats
// one rounding to nearest, as __uint2float_rn
HWY_INLINE lane_f32 tq_u2f(lane_u32 a) { TQ_LANES_MAP(lane_f32, hn::ConvertTo(df32_t(), a.v[i])); }
// truncation toward zero, saturating as __float2uint_rz: NaN and values at
// or below −1 give 0, values at or above 2^32 give 0xffffffff
HWY_INLINE vu32_t f2u_rz_vec(vf32_t x) {
  const df32_t df;
  const du32_t d;
  const auto in_range = hn::RebindMask(d, hn::Gt(x, hn::Set(df, -1.0f)));  // false for NaN
  const auto top = hn::RebindMask(d, hn::Ge(x, hn::Set(df, 4294967296.0f)));
#if HWY_TARGET <= HWY_AVX3
  const vu32_t r = vu32_t{_mm512_cvttps_epu32(x.raw)};
#else
  // values from 2^31 on lose 2^31 exactly before the signed conversion
  const auto high = hn::Ge(x, hn::Set(df, 2147483648.0f));
  const vf32_t y = hn::IfThenElse(high, hn::Sub(x, hn::Set(df, 2147483648.0f)), x);
  const vu32_t t = hn::BitCast(d, hn::ConvertTo(di32_t(), y));
  const vu32_t r = hn::IfThenElse(hn::RebindMask(d, high), hn::Add(t, hn::Set(d, 0x80000000u)), t);
#endif
  return hn::IfThenElseZero(in_range, hn::IfThenElse(top, hn::Set(d, 0xffffffffu), r));
}
HWY_INLINE lane_u32 tq_f2u_rz(lane_f32 x) { TQ_LANES_MAP(lane_u32, f2u_rz_vec(x.v[i])); }
// fused multiply-add, one rounding
HWY_INLINE lane_f32 tq_fma(lane_f32 a, lane_f32 b, lane_f32 c) {
  TQ_LANES_MAP(lane_f32, hn::MulAdd(a.v[i], b.v[i], c.v[i]));
}
HWY_INLINE lane_f32 tq_fmul(lane_f32 a, lane_f32 b) { TQ_LANES_MAP(lane_f32, hn::Mul(a.v[i], b.v[i])); }
HWY_INLINE lane_f32 tq_fdiv(lane_f32 a, lane_f32 b) { TQ_LANES_MAP(lane_f32, hn::Div(a.v[i], b.v[i])); }

// --------------------------------------------------------- carry chains
// The 32-bit primitives of the kernels' carry chains (kernels/tf_arith.inc.h
// has them for plain words); the carry (borrow) is a mask.
HWY_INLINE lane_u32 __umul32(lane_u32 a, lane_u32 b) { return a * b; }
HWY_INLINE lane_u32 __umul32hi(lane_u32 a, lane_u32 b) { return tq_mulhi(a, b); }
HWY_INLINE lane_u32 __umad32(lane_u32 a, lane_u32 b, lane_u32 c) { return a * b + c; }
HWY_INLINE lane_u32 __umad32hi(lane_u32 a, lane_u32 b, lane_u32 c) { return tq_mulhi(a, b) + c; }
// low 32 bits of (hi·2^32 + lo) >> (n mod 32)
HWY_INLINE lane_u32 __fshift_r(lane_u32 lo, lane_u32 hi, unsigned int n) {
  n &= 31u;
  if (n == 0) return lo;
  return (lo >> static_cast<int>(n)) | (hi << static_cast<int>(32u - n));
}
// t + 1 in the lanes whose carry is set, t − 1 where the borrow is (one
// masked instruction with AVX-512)
HWY_INLINE vu32_t plus_one_where(vu32_t t, mask_t m) {
#if HWY_TARGET <= HWY_AVX3
  return vu32_t{_mm512_mask_sub_epi32(t.raw, m.raw, t.raw, _mm512_set1_epi32(-1))};
#else
  return hn::Sub(t, hn::VecFromMask(du32_t(), m));
#endif
}
HWY_INLINE vu32_t minus_one_where(vu32_t t, mask_t m) {
#if HWY_TARGET <= HWY_AVX3
  return vu32_t{_mm512_mask_add_epi32(t.raw, m.raw, t.raw, _mm512_set1_epi32(-1))};
#else
  return hn::Add(t, hn::VecFromMask(du32_t(), m));
#endif
}
HWY_INLINE lane_u32 plus_carry(lane_u32 t, lane_mask cy) { TQ_LANES_MAP(lane_u32, plus_one_where(t.v[i], cy.m[i])); }
HWY_INLINE lane_u32 minus_borrow(lane_u32 t, lane_mask cy) { TQ_LANES_MAP(lane_u32, minus_one_where(t.v[i], cy.m[i])); }

HWY_INLINE lane_u32 __add_cc(lane_u32 a, lane_u32 b, lane_mask &cy) {
  const lane_u32 s = a + b;
  cy = s < a;
  return s;
}
HWY_INLINE lane_u32 __addc_cc(lane_u32 a, lane_u32 b, lane_mask &cy) {
  const lane_u32 t = a + b;
  const lane_u32 s = plus_carry(t, cy);
  cy = (t < a) | (s < t);
  return s;
}
HWY_INLINE lane_u32 __addc(lane_u32 a, lane_u32 b, lane_mask cy) { return plus_carry(a + b, cy); }
HWY_INLINE lane_u32 __sub_cc(lane_u32 a, lane_u32 b, lane_mask &cy) {
  cy = a < b;
  return a - b;
}
HWY_INLINE lane_u32 __subc_cc(lane_u32 a, lane_u32 b, lane_mask &cy) {
  const lane_u32 t = a - b;
  const lane_u32 s = minus_borrow(t, cy);
  cy = (a < b) | (s > t);
  return s;
}
HWY_INLINE lane_u32 __subc(lane_u32 a, lane_u32 b, lane_mask cy) { return minus_borrow(a - b, cy); }

}  // namespace HWY_NAMESPACE
}  // namespace tq_lanes
HWY_AFTER_NAMESPACE();

// the carry type of lane words (tq_carry in include/tq_words.h)
HWY_BEFORE_NAMESPACE();
namespace tq_lanes {
namespace HWY_NAMESPACE {
lane_mask tq_carry_of(lane_u32);

// ------------------------------------------------------------- the group
// The threads first … first + count − 1 of a one-dimensional block.
struct lane_threads {
  typedef lane_u32 word;
  const tq_cpudev::group_ctx *c;
  HWY_INLINE explicit lane_threads(const tq_cpudev::group_ctx *ctx) : c(ctx) {}

  HWY_INLINE lane_u32 tid() const {
    lane_u32 r;
    for (unsigned int i = 0; i < kVecs; i++) r.v[i] = hn::Iota(du32_t(), c->first + i * kVecLanes);
    return r;
  }
  HWY_INLINE unsigned int bid() const { return c->block_idx.x; }
  HWY_INLINE unsigned int bdim() const { return c->block_dim.x; }
  HWY_INLINE unsigned int gdim() const { return c->grid_dim.x; }
  // the lanes that hold threads of the block
  HWY_INLINE lane_mask live() const { return first_lanes(c->count); }
  HWY_INLINE void sync_block() const { tq_cpudev::sync_block(*c); }
  HWY_INLINE void sync_warp() const { tq_cpudev::sync_warp(*c); }
  HWY_INLINE void *dynamic_shared() const { return c->dynamic_shared; }
  // f(t) for each thread t of the group, one after the other
  template <class F>
  HWY_INLINE void each_thread(F f) const {
    for (unsigned int i = 0; i < c->count; i++) f(c->first + i);
  }
  // f(v…) with the words v… of each thread whose lane is set in m, the
  // lowest lane first
  template <class F, class... V>
  HWY_INLINE void with_lanes(lane_mask m, F f, V... v) const {
    uint64_t bits = mask_bits(m);
    if (bits == 0) return;
    uint32_t words[sizeof...(V)][kLanes];
    unsigned int k = 0;
    (void)std::initializer_list<int>{(store_lanes(v, words[k++]), 0)...};
    for (; bits != 0; bits &= bits - 1) {
      const unsigned int l = static_cast<unsigned int>(__builtin_ctzll(bits));
      k = 0;
      call_with(f, words, l, std::index_sequence_for<V...>());
    }
  }
  template <class F, size_t N, size_t... I>
  static HWY_INLINE void call_with(F &f, uint32_t (&words)[N][kLanes], unsigned int l, std::index_sequence<I...>) {
    f(words[I][l]...);
  }
  // p[i] in the lanes set in m (0 in the others, which read nothing)
  template <class E>
  HWY_INLINE lane_u32 gather(const E *p, lane_u32 i, lane_mask m) const {
    uint32_t idx[kLanes];
    uint32_t out[kLanes];
    store_lanes(i, idx);
    const uint64_t bits = mask_bits(m);
    for (unsigned int l = 0; l < kLanes; l++) out[l] = (bits >> l) & 1u ? static_cast<uint32_t>(p[idx[l]]) : 0u;
    return load_lanes(out);
  }
  // p[i] = v (narrowed to E) in the lanes set in m, the lowest lane first
  template <class E>
  HWY_INLINE void scatter(E *p, lane_u32 i, lane_u32 v, lane_mask m) const {
    uint32_t idx[kLanes];
    uint32_t val[kLanes];
    store_lanes(i, idx);
    store_lanes(v, val);
    for (uint64_t bits = mask_bits(m); bits != 0; bits &= bits - 1) {
      const unsigned int l = static_cast<unsigned int>(__builtin_ctzll(bits));
      p[idx[l]] = static_cast<E>(val[l]);
    }
  }
  // p[t] for the group's threads t (32-bit words, read from the first lane
  // to the last live one)
  HWY_INLINE lane_u32 load_own(const unsigned int *p) const {
    if (c->count == kLanes) return load_lanes(p + c->first);
    return gather(p, tid(), live());
  }
  // p[t] = v for the group's threads t (where m is set)
  template <class E>
  HWY_INLINE void store_own(E *p, lane_u32 v) const {
    store_own_where(live(), p, v);
  }
  HWY_INLINE void store_own(unsigned int *p, lane_u32 v) const {
    if (c->count == kLanes)
      store_lanes(v, p + c->first);
    else
      store_own_where(live(), p, v);
  }
  template <class E>
  HWY_INLINE void store_own_where(lane_mask m, E *p, lane_u32 v) const {
    scatter(p, tid(), v, m);
  }
  // the runs of n elements of the group's threads t, from p + t·n, and
  // their elements i
  template <class E>
  struct run {
    const E *p;
    lane_u32 offset;
  };
  template <class E>
  HWY_INLINE run<E> own_run(const E *p, unsigned int n) const {
    return run<E>{p, tid() * n};
  }
  template <class E>
  HWY_INLINE lane_u32 load(const run<E> &r, unsigned int i, lane_mask m) const {
    return gather(r.p + i, r.offset, m);
  }
};

// The lane form of a kernel body for groups of kLanes threads.
template <class Body, class... P, size_t... I>
HWY_INLINE void run_lane_body(const lane_threads &g, const std::tuple<P...> &v, std::index_sequence<I...>) {
  Body::run(g, std::get<I>(v)...);
}
template <class Body, class... P>
void run_lane_group(const tq_cpudev::group_ctx &c, const void *p) {
  const tq_cpudev::kernel_args<P...> *a = static_cast<const tq_cpudev::kernel_args<P...> *>(p);
  run_lane_body<Body>(lane_threads(&c), a->values, std::index_sequence_for<P...>());
}
// Records Body as the lane form of `kernel` for this target.
template <class Body, class... P>
void register_lane_kernel(void (*kernel)(P...), const char *name) {
  tq_cpudev::register_kernel(reinterpret_cast<const void *>(kernel), name, kLanes, &run_lane_group<Body, P...>);
}

}  // namespace HWY_NAMESPACE
}  // namespace tq_lanes
HWY_AFTER_NAMESPACE();

#endif  // TQ_LANES_TARGET
#endif  // TQ_CPUDEVICE_LANES_INL_H_ per target
