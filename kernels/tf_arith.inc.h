// Wide-integer device arithmetic of the trial-factoring kernels: 32-bit
// carry-chain primitives, int96/int192 operations, the three squares and the
// candidate builders, for a word type W (see include/tq_words.h): the
// functions are templates over W, or, on the GPU, functions of plain words.
//
// This file has no include guard on purpose: tf_96bit.inc.cu includes it
// inside the namespace of each width, so every build of the device source has
// its own copy of these functions.
//
// Carry chains.  On the GPU the carry flag lives in the integer unit; a chain
// is written as ONE inline PTX block (tf_chains_ptx.inc.h) so that nothing
// the compiler schedules can clobber the flag between its instructions.  The
// CPU device spells out the same chains (tf_chains.inc.h) with primitives
// that take the carry as a local value `cy` of the calling function.  This
// is the one place where the two part.

typedef unsigned long long tf_u64;

// ------------------------------------------------------ 32-bit primitives
// Plain words; the lane path has the same names for its vectors.
__device__ __forceinline__ unsigned int __umul32(unsigned int a, unsigned int b) { return a * b; }
__device__ __forceinline__ unsigned int __umul32hi(unsigned int a, unsigned int b) { return __umulhi(a, b); }
__device__ __forceinline__ unsigned int __umad32(unsigned int a, unsigned int b, unsigned int c) { return a * b + c; }
__device__ __forceinline__ unsigned int __umad32hi(unsigned int a, unsigned int b, unsigned int c) {
  return __umul32hi(a, b) + c;
}
// low 32 bits of (hi·2^32 + lo) >> (n mod 32)
__device__ __forceinline__ unsigned int __fshift_r(unsigned int lo, unsigned int hi, unsigned int n) {
  return __funnelshift_r(lo, hi, n);
}

// The flag-passing primitives with the carry (borrow) as a local value.
__device__ __forceinline__ unsigned int __add_cc(unsigned int a, unsigned int b, unsigned int &cy) {
  tf_u64 s = static_cast<tf_u64>(a) + b;
  cy = static_cast<unsigned int>(s >> 32);
  return static_cast<unsigned int>(s);
}
__device__ __forceinline__ unsigned int __addc_cc(unsigned int a, unsigned int b, unsigned int &cy) {
  tf_u64 s = static_cast<tf_u64>(a) + b + cy;
  cy = static_cast<unsigned int>(s >> 32);
  return static_cast<unsigned int>(s);
}
__device__ __forceinline__ unsigned int __addc(unsigned int a, unsigned int b, unsigned int cy) { return a + b + cy; }
__device__ __forceinline__ unsigned int __sub_cc(unsigned int a, unsigned int b, unsigned int &cy) {
  cy = a < b ? 1u : 0u;
  return a - b;
}
__device__ __forceinline__ unsigned int __subc_cc(unsigned int a, unsigned int b, unsigned int &cy) {
  tf_u64 d = static_cast<tf_u64>(a) - b - cy;
  cy = static_cast<unsigned int>(d >> 63);
  return static_cast<unsigned int>(d);
}
__device__ __forceinline__ unsigned int __subc(unsigned int a, unsigned int b, unsigned int cy) { return a - b - cy; }

// The multiply-add primitives, for any word type.
template <class W>
__device__ __forceinline__ W __umad32_cc(W a, W b, W c, tq_carry<W> &cy) {
  return __add_cc(__umul32(a, b), c, cy);
}
template <class W>
__device__ __forceinline__ W __umad32c(W a, W b, W c, tq_carry<W> cy) {
  return __addc(__umul32(a, b), c, cy);
}
template <class W>
__device__ __forceinline__ W __umad32c_cc(W a, W b, W c, tq_carry<W> &cy) {
  return __addc_cc(__umul32(a, b), c, cy);
}
template <class W>
__device__ __forceinline__ W __umad32hi_cc(W a, W b, W c, tq_carry<W> &cy) {
  return __add_cc(__umul32hi(a, b), c, cy);
}
template <class W>
__device__ __forceinline__ W __umad32hic(W a, W b, W c, tq_carry<W> cy) {
  return __addc(__umul32hi(a, b), c, cy);
}
template <class W>
__device__ __forceinline__ W __umad32hic_cc(W a, W b, W c, tq_carry<W> &cy) {
  return __addc_cc(__umul32hi(a, b), c, cy);
}

#if defined(__CUDA_ARCH__)
#include "kernels/tf_chains_ptx.inc.h"
#else
#include "kernels/tf_chains.inc.h"
#endif

// ------------------------------------------------------- int96 operations
// a ≥ b, unsigned: decided by w2 where the w2 words differ, else by w1, else
// by w0.
template <class W>
__device__ __forceinline__ tq_mask<W> cmp_ge_96(int96_t<W> a, int96_t<W> b) {
  return (a.w2 > b.w2) | ((a.w2 == b.w2) & ((a.w1 > b.w1) | ((a.w1 == b.w1) & (a.w0 >= b.w0))));
}
__device__ __forceinline__ bool cmp_ge_96(int96 a, int96 b) {
  if (a.w2 != b.w2) return a.w2 > b.w2;
  if (a.w1 != b.w1) return a.w1 > b.w1;
  return a.w0 >= b.w0;
}
