// Word operations of the device code, for plain 32-bit words.
//
// The device code is written once for a word type W: a plain unsigned int,
// one thread's word, on the GPU and in the CPU device's scalar path, or a
// vector with one thread's word per lane in the CPU device's lane path
// (cpudevice/lanes-inl.h gives the same names for its lane types).  The
// language's operators serve both; what they cannot express is named here:
// a comparison gives a mask (bool here), a lane-divergent choice is a select,
// and a loop that runs while any thread needs it asks tq_any.
//
// On the GPU each of these is the instruction it names; nothing here costs
// an instruction of its own.
#ifndef TQ_WORDS_H
#define TQ_WORDS_H

#include <utility>

#include "tq_cuda.h"

// ------------------------------------------------------------------ masks
__device__ __forceinline__ bool tq_any(bool m) { return m; }
__device__ __forceinline__ unsigned int tq_select(bool m, unsigned int a, unsigned int b) { return m ? a : b; }
__device__ __forceinline__ float tq_select(bool m, float a, float b) { return m ? a : b; }

// ---------------------------------------------------------------- integers
__device__ __forceinline__ unsigned int tq_mulhi(unsigned int a, unsigned int b) { return __umulhi(a, b); }
__device__ __forceinline__ unsigned int tq_popc(unsigned int a) { return static_cast<unsigned int>(__popc(a)); }
// index of the highest set bit (a ≠ 0)
__device__ __forceinline__ unsigned int tq_top_bit(unsigned int a) {
  return 31u - static_cast<unsigned int>(__clz(static_cast<int>(a)));
}
// the product's high word, the words taken as signed
__device__ __forceinline__ unsigned int tq_mulhi_s(unsigned int a, unsigned int b) {
  return static_cast<unsigned int>(__mulhi(static_cast<int>(a), static_cast<int>(b)));
}
// the word's sign bit: the word is negative as a signed integer
__device__ __forceinline__ bool tq_neg(unsigned int a) { return static_cast<int>(a) < 0; }
// a shift as the hardware's: a count of 32 or more gives 0
#if defined(__CUDA_ARCH__)
__device__ __forceinline__ unsigned int tq_shl(unsigned int x, unsigned int n) {
  unsigned int r;
  asm("shl.b32 %0, %1, %2;" : "=r"(r) : "r"(x), "r"(n));
  return r;
}
#else
__device__ __forceinline__ unsigned int tq_shl(unsigned int x, unsigned int n) { return n >= 32u ? 0u : x << n; }
#endif

// a mod p for a 64-bit a and a 32-bit p ≥ 2, as the remainder instruction
// gives it.  The modulus is made once per divisor; on the CPU it carries
// the divisor's reciprocal, so that a remainder takes a few multiplications
// (exact: the quotient from the reciprocal is off by one at most, and the
// remainder is corrected) instead of a division.
#if defined(__CUDA_ARCH__)
struct tq_modulus {
  unsigned int p;
  __device__ __forceinline__ explicit tq_modulus(unsigned int divisor) : p(divisor) {}
};
__device__ __forceinline__ unsigned long long tq_umod64(unsigned long long a, const tq_modulus &m) { return a % m.p; }
#else
struct tq_modulus {
  unsigned long long p;
  double reciprocal;
  unsigned long long two32;  // 2^32 mod p
  explicit tq_modulus(unsigned int divisor)
      : p(divisor), reciprocal(1.0 / divisor), two32(small_mod(4294967296ull)) {}
  // a mod p for a < 2^53 (exact in a double)
  unsigned long long small_mod(unsigned long long a) const {
    const unsigned long long q = static_cast<unsigned long long>(static_cast<double>(a) * reciprocal);
    long long r = static_cast<long long>(a - q * p);
    if (r < 0)
      r += static_cast<long long>(p);
    else if (r >= static_cast<long long>(p))
      r -= static_cast<long long>(p);
    return static_cast<unsigned long long>(r);
  }
};
inline unsigned long long tq_umod64(unsigned long long a, const tq_modulus &m) {
  if (m.p >= (1ull << 26)) return a % m.p;  // the split below needs p² + 2^32 < 2^53
  if (a < (1ull << 53)) return m.small_mod(a);
  return m.small_mod(m.small_mod(a >> 32) * m.two32 + (a & 0xffffffffull));
}
#endif

// ------------------------------------------------------------ block state
// Sets bit pos of words in the block's shared memory.  The GPU's threads of
// a block run at the same time, so the set is an atomic OR (the _if_clear
// form reads first and leaves a set bit alone, which saves the atomic); the
// CPU device runs a block's threads one after the other, and a plain OR
// costs less than the test.
#if defined(__CUDA_ARCH__)
__device__ __forceinline__ void tq_block_set_bit(unsigned int *words, unsigned int pos) {
  atomicOr(words + (pos >> 5), 1u << (pos & 31));
}
__device__ __forceinline__ void tq_block_set_bit_if_clear(unsigned int *words, unsigned int pos) {
  const unsigned int bit = 1u << (pos & 31);
  if (!(*(volatile unsigned int *)(words + (pos >> 5)) & bit)) atomicOr(words + (pos >> 5), bit);
}
#define TQ_UNROLL _Pragma("unroll")
#else
// bit j of byte j/8 is bit j%32 of word j/32
inline void tq_block_set_bit(unsigned int *words, unsigned int pos) {
  reinterpret_cast<unsigned char *>(words)[pos >> 3] |= static_cast<unsigned char>(1u << (pos & 7));
}
inline void tq_block_set_bit_if_clear(unsigned int *words, unsigned int pos) { tq_block_set_bit(words, pos); }
#define TQ_UNROLL
#endif

// ------------------------------------------------------------------ floats
// Single precision, every operation rounded on its own to nearest.
__device__ __forceinline__ float tq_u2f(unsigned int a) { return __uint2float_rn(a); }
// truncation toward zero, saturating (NaN gives 0)
__device__ __forceinline__ unsigned int tq_f2u_rz(float a) { return __float2uint_rz(a); }
__device__ __forceinline__ float tq_fma(float a, float b, float c) { return __fmaf_rn(a, b, c); }
__device__ __forceinline__ float tq_fmul(float a, float b) { return __fmul_rn(a, b); }
__device__ __forceinline__ float tq_fdiv(float a, float b) { return __fdiv_rn(a, b); }

// -------------------------------------------------------------- the types
// The carry of a carry chain over words W (tq_carry_of is never called).
unsigned int tq_carry_of(unsigned int);
template <class W>
using tq_carry = decltype(tq_carry_of(std::declval<W>()));
// The result of a comparison of words W: one truth value per thread.
template <class W>
using tq_mask = decltype(std::declval<W>() < std::declval<W>());
// The single-precision value of words W.
template <class W>
using tq_real = decltype(tq_u2f(std::declval<W>()));

#endif  // TQ_WORDS_H
