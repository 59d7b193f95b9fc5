// The trial-factoring device source, built once per factor width.
//
// The including unit defines TF_BITS as 95, 75 or 64.  Every device function
// of a build lives in its own namespace (tf95, tf75, tf64), so the three builds
// can share one program; the kernels of the build get their own names.
// Defining TF_NO_KERNELS before the include leaves the kernels out, so that
// tests and benchmarks can call the device functions directly on the host.
// The file may be included several times into one unit with different widths.
#include "kernels/tf_kernels.h"

#if !defined(TF_BITS)
#error "define TF_BITS (95, 75 or 64) before including tf_96bit.inc.cu"
#endif

#if TF_BITS == 95
#define TF_NS tf95
#define TF_KERNEL torqix_95
#define TF_KERNEL_GS torqix_95_gs
// the square is exact below 2^95: a.w2 must stay below 2^31
#define TF_SQUARE_LIMIT_W2 0x80000000u
#elif TF_BITS == 75
#define TF_NS tf75
#define TF_KERNEL torqix_75
#define TF_KERNEL_GS torqix_75_gs
// exact below 2^80
#define TF_SQUARE_LIMIT_W2 0x00010000u
#elif TF_BITS == 64
#define TF_NS tf64
#define TF_KERNEL torqix_64
#define TF_KERNEL_GS torqix_64_gs
// exact below 2^64
#define TF_SQUARE_LIMIT_W2 0x00000001u
#else
#error "TF_BITS must be 95, 75 or 64"
#endif

#if !defined(TF_LAUNCH_BOUNDS)
#define TF_LAUNCH_BOUNDS __launch_bounds__(THREADS_PER_BLOCK, 2)
#endif

namespace TF_NS {

#include "kernels/tf_arith.inc.h"

// Bases up to this magnitude are multiplied inside the reduction; larger ones
// get a reduction of their own (see test_FC96_torqix_95).
#define TF_SMALL_BASE_MAX 10u
// Final and pre-square corrections: a residue in range needs at most two.
#define TF_MAX_CORRECTIONS 4

// ------------------------------------------------ float quotient estimates
__device__ __forceinline__ float tf_two32() { return 4294967296.0f; }

__device__ __forceinline__ float est2(unsigned int a, unsigned int b) {
  return __fmaf_rn(__uint2float_rn(a), tf_two32(), __uint2float_rn(b));
}
__device__ __forceinline__ float est3(unsigned int a, unsigned int b, unsigned int c) {
  return __fmaf_rn(est2(a, b), tf_two32(), __uint2float_rn(c));
}
__device__ __forceinline__ float est4(unsigned int a, unsigned int b, unsigned int c, unsigned int d) {
  return __fmaf_rn(est3(a, b, c), tf_two32(), __uint2float_rn(d));
}
// one quotient digit: trunc((e·scale)·f_reciprocal), two rounded products
__device__ __forceinline__ unsigned int digit(float e, float scale, float f_reciprocal) {
  return __float2uint_rz(__fmul_rn(__fmul_rn(e, scale), f_reciprocal));
}

// The float value of f and its scaled reciprocal, once per candidate.
__device__ __forceinline__ float reciprocal_FC96(int96 f) {
  const float f_float =
      __fmaf_rn(__fmaf_rn(__uint2float_rn(f.w2), tf_two32(), __uint2float_rn(f.w1)), tf_two32(), __uint2float_rn(f.w0));
  return __fdiv_rn(__int_as_float(0x3f7ffffb), f_float);  // 1 - 5·2^-24
}

// ------------------------------------------------------------ reduction
// res ≡ x·(multiply ? m : 1) (mod f), not fully reduced.  A fixed schedule of
// quotient digits, each estimated in single precision from the top words of
// the value.  The multiplication by m happens before the last digit only
// when `mul_inside` is set as well; the caller uses that for small bases.
__device__ __forceinline__ void mod_192_96(int96 *res, int192 x, int96 f, float f_reciprocal, bool multiply,
                                           unsigned int m, bool mul_inside) {
  unsigned int q, n0, n1, n2;
#if TF_BITS != 64
  unsigned int n3;
#endif
#if TF_BITS == 95
  // digit at bit 75: x -= q·f·2^75 (words 2…5)
  q = digit(est3(x.w5, x.w4, x.w3), 2097152.0f, f_reciprocal);  // 2^21
  mul_96_32(n0, n1, n2, n3, q, f.w0, f.w1, f.w2);
  sub_4w(x.w2, x.w3, x.w4, x.w5, n0 << 11, __fshift_r(n0, n1, 21), __fshift_r(n1, n2, 21), __fshift_r(n2, n3, 21));
  // digit at bit 55 (words 1…4; the value now fits 160 bits)
  q = digit(est4(x.w5, x.w4, x.w3, x.w2), 512.0f, f_reciprocal);  // 2^9
  mul_96_32(n0, n1, n2, n3, q, f.w0, f.w1, f.w2);
  sub_4w(x.w1, x.w2, x.w3, x.w4, n0 << 23, __fshift_r(n0, n1, 9), __fshift_r(n1, n2, 9), __fshift_r(n2, n3, 9));
  // digit at bit 35, subtracted as 8q at bit 32
  q = digit(est3(x.w4, x.w3, x.w2), 536870912.0f, f_reciprocal);  // 2^29
  mul_96_32(n0, n1, n2, n3, q << 3, f.w0, f.w1, f.w2);
  sub_4w(x.w1, x.w2, x.w3, x.w4, n0, n1, n2, n3);
  // digit at bit 15 (the value now fits 128 bits)
  q = digit(est4(x.w4, x.w3, x.w2, x.w1), 131072.0f, f_reciprocal);  // 2^17
  mul_96_32(n0, n1, n2, n3, q, f.w0, f.w1, f.w2);
  sub_4w(x.w0, x.w1, x.w2, x.w3, n0 << 15, __fshift_r(n0, n1, 17), __fshift_r(n1, n2, 17), __fshift_r(n2, n3, 17));
#elif TF_BITS == 75
  // digit at bit 55 (words 1…4)
  q = digit(est3(x.w4, x.w3, x.w2), 512.0f, f_reciprocal);
  mul_96_32(n0, n1, n2, n3, q, f.w0, f.w1, f.w2);
  sub_4w(x.w1, x.w2, x.w3, x.w4, n0 << 23, __fshift_r(n0, n1, 9), __fshift_r(n1, n2, 9), __fshift_r(n2, n3, 9));
  // digit at bit 35, as 8q at bit 32
  q = digit(est3(x.w4, x.w3, x.w2), 536870912.0f, f_reciprocal);
  mul_96_32(n0, n1, n2, n3, q << 3, f.w0, f.w1, f.w2);
  sub_4w(x.w1, x.w2, x.w3, x.w4, n0, n1, n2, n3);
  // digit at bit 15 (128 bits left)
  q = digit(est4(x.w4, x.w3, x.w2, x.w1), 131072.0f, f_reciprocal);
  mul_96_32(n0, n1, n2, n3, q, f.w0, f.w1, f.w2);
  sub_4w(x.w0, x.w1, x.w2, x.w3, n0 << 15, __fshift_r(n0, n1, 17), __fshift_r(n1, n2, 17), __fshift_r(n2, n3, 17));
#else
  // 64-bit width: products with f.w1:f.w0 only
  // digit at bit 55 (words 1…3; 128 bits left)
  q = digit(est3(x.w4, x.w3, x.w2), 512.0f, f_reciprocal);
  mul_64_32(n0, n1, n2, q, f.w0, f.w1);
  sub_3w(x.w1, x.w2, x.w3, n0 << 23, __fshift_r(n0, n1, 9), __fshift_r(n1, n2, 9));
  // digit at bit 35, as 8q at bit 32
  q = digit(est2(x.w3, x.w2), 536870912.0f, f_reciprocal);
  mul_64_32(n0, n1, n2, q << 3, f.w0, f.w1);
  sub_3w(x.w1, x.w2, x.w3, n0, n1, n2);
  // digit at bit 15
  q = digit(est3(x.w3, x.w2, x.w1), 131072.0f, f_reciprocal);
  mul_64_32(n0, n1, n2, q, f.w0, f.w1);
  sub_4w(x.w0, x.w1, x.w2, x.w3, n0 << 15, __fshift_r(n0, n1, 17), __fshift_r(n1, n2, 17), n2 >> 17);
#endif
  // on request: x·m modulo 2^128
  if (multiply && mul_inside) mul_128_32(x.w0, x.w1, x.w2, x.w3, m);
  // last digit, at bit 0: the result r in words 0…2
  q = digit(est4(x.w3, x.w2, x.w1, x.w0), 1.0f, f_reciprocal);
#if TF_BITS == 64
  mul_64_32(n0, n1, n2, q, f.w0, f.w1);
#else
  mul_96_32(n0, n1, n2, n3, q, f.w0, f.w1, f.w2);
#endif
  sub_3w(x.w0, x.w1, x.w2, n0, n1, n2);
  res->w0 = x.w0;
  res->w1 = x.w1;
  res->w2 = x.w2;
}

// The square of this width.
__device__ __forceinline__ void square_width(int192 *res, int96 a) {
#if TF_BITS == 95
  square_96_192(res, a);
#elif TF_BITS == 75
  square_96_160(res, a);
#else
  square_96_128(res, a);
#endif
}

// ------------------------------------------------------ candidate test
// |base|^exp modulo f, fully reduced (0 ≤ result < f) for every f of this
// width.  Left-to-right square-and-multiply from prefix_power over the
// tail_bits low bits of exp.
__device__ __forceinline__ int96 residue_FC96(int96 f, int192 prefix_power, unsigned int exp, int tail_bits,
                                              int base) {
  const unsigned int b = base < 0 ? 0u - static_cast<unsigned int>(base) : static_cast<unsigned int>(base);
  const bool small_base = b <= TF_SMALL_BASE_MAX;
  const float f_reciprocal = reciprocal_FC96(f);
  unsigned int exp_bits = exp << (32 - tail_bits);

  int96 a;
  int192 x = prefix_power;  // the working value (64-bit width: w4 keeps prefix_power.w4)
  mod_192_96(&a, prefix_power, f, f_reciprocal, false, b, small_base);

  while (exp_bits != 0) {
    // keep a where the square is exact
    for (int i = 0; i < TF_MAX_CORRECTIONS && a.w2 >= TF_SQUARE_LIMIT_W2; i++) sub_96(&a, a, f);
    square_width(&x, a);
    const bool bit = (exp_bits & 0x80000000u) != 0;
    mod_192_96(&a, x, f, f_reciprocal, bit, b, small_base);
    if (bit && !small_base) {
      // a·|b| as a reduction of its own: a < 2^96 and |b| ≤ 2^31 keep the
      // product within the digit ranges for every f of this width
      int192 y = {a.w0, a.w1, a.w2, 0u, 0u, 0u};
      mul_128_32(y.w0, y.w1, y.w2, y.w3, b);
      mod_192_96(&a, y, f, f_reciprocal, false, 0u, true);
    }
    exp_bits <<= 1;
  }
  // the residue may be f or more: bring it below f
  for (int i = 0; i < TF_MAX_CORRECTIONS && cmp_ge_96(a, f); i++) sub_96(&a, a, f);
  return a;
}

// The factor decision for the final residue a and its record in RES.
__device__ __forceinline__ void check_factor96(int96 f, int96 a, bool negative_base, unsigned int *RES) {
  bool hit;
  if (negative_base)
    hit = a.w0 == f.w0 - 1u && a.w1 == f.w1 && a.w2 == f.w2;
  else
    hit = a.w0 == 1u && a.w1 == 0u && a.w2 == 0u;
  if (hit && ((f.w0 - 1u) | f.w1 | f.w2) != 0u) {
    const unsigned int i = atomicInc(&RES[0], 10000u);
    if (i < RES_MAX_FACTORS) {
      RES[3 * i + 1] = f.w2;
      RES[3 * i + 2] = f.w1;
      RES[3 * i + 3] = f.w0;
    }
  }
}

// The whole test of one candidate f.
__device__ __forceinline__ void test_FC96_torqix_95(int96 f, int192 prefix_power, unsigned int exp, unsigned int *RES,
                                                    int tail_bits, int base) {
#if TF_BITS == 64
  f.w2 = 0;  // every candidate of this width is below 2^64
#endif
  const int96 a = residue_FC96(f, prefix_power, exp, tail_bits, base);
  check_factor96(f, a, base < 0, RES);
}

// ------------------------------------------------------ survivor list
// From the block's process_bits bits of bit_array (the array of the whole
// chunk) it gives the block's survivor count in *total and stores the bit
// offsets of survivors first_slot … first_slot + capacity − 1 of the block's
// list in k_deltas[0 … capacity − 1].  Called by all threads of the block.
__device__ __forceinline__ void create_k_deltas(unsigned int *bit_array, unsigned int process_bits, int *total,
                                                unsigned short *k_deltas, unsigned int first_slot,
                                                unsigned int capacity) {
  __shared__ unsigned short bitcount[THREADS_PER_BLOCK];
  const unsigned int t = threadIdx.x;
  const unsigned int words_per_thread = process_bits >> 13;
  const unsigned int *words = bit_array + ((blockIdx.x * process_bits) >> 5) + t * words_per_thread;

  unsigned int count = 0;
  for (unsigned int w = 0; w < words_per_thread; w++) count += __popc(words[w]);
  bitcount[t] = static_cast<unsigned short>(count);

  // inclusive prefix sum over the 256 counters; steps 0…4 stay in one warp
  for (unsigned int s = 0; s < 8; s++) {
    if (s < 5)
      __syncwarp();
    else
      __syncthreads();
    if (t & (1u << s)) {
      const unsigned int u = (t & ~((2u << s) - 1u)) + (1u << s) - 1u;
      bitcount[t] = static_cast<unsigned short>(bitcount[t] + bitcount[u]);
    }
  }
  __syncthreads();

  const unsigned int n = bitcount[THREADS_PER_BLOCK - 1];
  unsigned int slot = n - bitcount[t];  // survivors of threads t+1 … 255 come first
  for (unsigned int w = 0; w < words_per_thread; w++) {
    unsigned int v = words[w];
    while (v != 0) {
      const unsigned int b = 31u - static_cast<unsigned int>(__clz(static_cast<int>(v)));
      v &= ~(1u << b);
      if (slot >= first_slot && slot - first_slot < capacity)
        k_deltas[slot - first_slot] = static_cast<unsigned short>(32u * (t * words_per_thread + w) + b);
      slot++;
    }
  }
  *total = static_cast<int>(n);
  __syncthreads();
}

}  // namespace TF_NS

#if !defined(TF_NO_KERNELS)

__global__ void TF_LAUNCH_BOUNDS TF_KERNEL(unsigned int exp, int base, int96 k_start, unsigned int *ktab,
                                           int tail_bits, int192 prefix_power, unsigned int *RES) {
  const int index = blockIdx.x * blockDim.x + threadIdx.x;
  int96 f;
  TF_NS::create_FC96(&f, exp, k_start, ktab[index]);
  TF_NS::test_FC96_torqix_95(f, prefix_power, exp, RES, tail_bits, base);
}

__global__ void TF_LAUNCH_BOUNDS TF_KERNEL_GS(unsigned int exp, int base, int96 k_start, unsigned int *sieve_bits,
                                              unsigned int process_bits, int tail_bits, int192 prefix_power,
                                              unsigned int *RES) {
  TQ_DYNAMIC_SHARED(unsigned short, k_deltas);
  // the list is worked through in rounds of the smallest capacity the
  // launcher gives, so that it never outgrows the shared array
  const unsigned int capacity = tf_gs_min_shared_bytes(process_bits) / 2u;
  const unsigned int t = threadIdx.x;

  int96 fbase;
  TF_NS::create_fbase96(&fbase, k_start, exp, blockIdx.x * process_bits);

  int total;
  unsigned int first = 0;
  TF_NS::create_k_deltas(sieve_bits, process_bits, &total, k_deltas, first, capacity);
  for (;;) {
    const unsigned int n = static_cast<unsigned int>(total) - first;
    const unsigned int in_round = n < capacity ? n : capacity;
    for (unsigned int i = t; i < in_round; i += THREADS_PER_BLOCK) {
      int96 f;
      TF_NS::create_FC96_mad(&f, exp, fbase, k_deltas[i]);
      TF_NS::test_FC96_torqix_95(f, prefix_power, exp, RES, tail_bits, base);
    }
    first += in_round;
    if (first >= static_cast<unsigned int>(total)) break;
    __syncthreads();  // every thread is done with this round's entries
    TF_NS::create_k_deltas(sieve_bits, process_bits, &total, k_deltas, first, capacity);
  }
}

#endif  // !TF_NO_KERNELS

#undef TF_NS
#undef TF_KERNEL
#undef TF_KERNEL_GS
#undef TF_SQUARE_LIMIT_W2
#undef TF_SMALL_BASE_MAX
#undef TF_MAX_CORRECTIONS
