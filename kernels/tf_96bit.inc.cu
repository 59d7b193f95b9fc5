// The trial-factoring device source, built once per factor width.
//
// The including unit defines TF_BITS as 95, 75 or 64.  Every device function
// of a build lives in its own namespace (tf95, tf75, tf64), so the three builds
// can share one program; the kernels of the build get their own names.
// Defining TF_NO_KERNELS before the include leaves the kernel functions out,
// so that tests and benchmarks can call the device functions directly on the
// host, and the CPU device's lane units can build the bodies for their
// vectors.  The file may be included several times into one unit with
// different widths.
//
// The device code is written for a group of threads `th` and its word type
// W (include/tq_words.h): one thread and plain words on the GPU and in the
// CPU device's scalar path, one thread per lane of a vector in its lane
// path.  Values that are the same for all threads of a launch (the
// exponent, its bits, the base) stay plain words, and so does the control
// flow they steer; what differs per thread is W, its comparisons are masks,
// and the steps only some threads take are selects or masked steps.
#include "kernels/tf_kernels.h"
#include "tq_words.h"

#if !defined(TF_BITS)
#error "define TF_BITS (95, 75 or 64) before including tf_96bit.inc.cu"
#endif

#if TF_BITS == 95
#define TF_NS tf95
#define TF_KERNEL torqix_95
#define TF_KERNEL_GS torqix_95_gs
#define TF_LANES_UNIT tf95_register_lanes
// the square is exact below 2^95: a.w2 must stay below 2^31
#define TF_SQUARE_LIMIT_W2 0x80000000u
#elif TF_BITS == 75
#define TF_NS tf75
#define TF_KERNEL torqix_75
#define TF_KERNEL_GS torqix_75_gs
#define TF_LANES_UNIT tf75_register_lanes
// exact below 2^80
#define TF_SQUARE_LIMIT_W2 0x00010000u
#elif TF_BITS == 64
#define TF_NS tf64
#define TF_KERNEL torqix_64
#define TF_KERNEL_GS torqix_64_gs
#define TF_LANES_UNIT tf64_register_lanes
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
// get a reduction of their own (see residue_FC96).
#define TF_SMALL_BASE_MAX 10u
// Corrections of the residue, subtractions of f before a square and after
// the last reduction.  The quotient digits are meant to come out low, so a
// reduction leaves its residue a multiple of f above the fully reduced one:
// the reduction tests see residues below 2f for every width and require
// below 3f, that is two corrections at most.  But no proof bounds the
// digits' rounding for every f and input, and a residue left at f or more
// after the last reduction, or at or above the square's exact range before
// a square, would miss a factor; so the loops allow four.  Each loop stops
// as soon as no thread needs another step: the spare steps cost nothing
// where they are not needed.
#define TF_MAX_CORRECTIONS 4

// ------------------------------------------------ float quotient estimates
__device__ __forceinline__ float tf_two32() { return 4294967296.0f; }

template <class W>
__device__ __forceinline__ tq_real<W> est2(W a, W b) {
  return tq_fma(tq_u2f(a), tf_two32(), tq_u2f(b));
}
template <class W>
__device__ __forceinline__ tq_real<W> est3(W a, W b, W c) {
  return tq_fma(est2(a, b), tf_two32(), tq_u2f(c));
}
template <class W>
__device__ __forceinline__ tq_real<W> est4(W a, W b, W c, W d) {
  return tq_fma(est3(a, b, c), tf_two32(), tq_u2f(d));
}
// one quotient digit: trunc((e·scale)·f_reciprocal), two rounded products
template <class R>
__device__ __forceinline__ auto digit(R e, float scale, R f_reciprocal) {
  return tq_f2u_rz(tq_fmul(tq_fmul(e, scale), f_reciprocal));
}

// The float value of f and its scaled reciprocal, once per candidate.
template <class W>
__device__ __forceinline__ tq_real<W> reciprocal_FC96(int96_t<W> f) {
  const tq_real<W> f_float =
      tq_fma(tq_fma(tq_u2f(f.w2), tf_two32(), tq_u2f(f.w1)), tf_two32(), tq_u2f(f.w0));
  return tq_fdiv(__int_as_float(0x3f7ffffb), f_float);  // 1 - 5·2^-24
}

// ------------------------------------------------------------ reduction
// res ≡ x·(multiply ? m : 1) (mod f), not fully reduced.  A fixed schedule of
// quotient digits, each estimated in single precision from the top words of
// the value.  The multiplication by m happens before the last digit only
// when `mul_inside` is set as well; the caller uses that for small bases.
template <class W>
__device__ __forceinline__ void mod_192_96(int96_t<W> *res, int192_t<W> x, int96_t<W> f, tq_real<W> f_reciprocal,
                                           bool multiply, unsigned int m, bool mul_inside) {
  W q, n0, n1, n2;
#if TF_BITS != 64
  W n3;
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
  if (multiply && mul_inside) mul_128_32(x.w0, x.w1, x.w2, x.w3, W(m));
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
template <class W>
__device__ __forceinline__ void square_width(int192_t<W> *res, int96_t<W> a) {
#if TF_BITS == 95
  square_96_192(res, a);
#elif TF_BITS == 75
  square_96_160(res, a);
#else
  square_96_128(res, a);
#endif
}

// The corrections of the residue a: subtract f (at most TF_MAX_CORRECTIONS
// times) while a is at or above the square's exact range, or at or above f.
// Each thread subtracts only while it needs to; for plain words that is the
// loop itself, for lanes a masked step that runs while any lane needs it.
template <class W>
__device__ __forceinline__ void sub_96_where(tq_mask<W> m, int96_t<W> *a, int96_t<W> f) {
  int96_t<W> d;
  sub_96(&d, *a, f);
  a->w0 = tq_select(m, d.w0, a->w0);
  a->w1 = tq_select(m, d.w1, a->w1);
  a->w2 = tq_select(m, d.w2, a->w2);
}
template <class W>
__device__ __forceinline__ void keep_square_exact(int96_t<W> *a, int96_t<W> f) {
  tq_mask<W> big;
  for (unsigned int i = 0; i < TF_MAX_CORRECTIONS && tq_any(big = a->w2 >= TF_SQUARE_LIMIT_W2); i++)
    sub_96_where(big, a, f);
}
template <class W>
__device__ __forceinline__ void reduce_below_f(int96_t<W> *a, int96_t<W> f) {
  tq_mask<W> big;
  for (unsigned int i = 0; i < TF_MAX_CORRECTIONS && tq_any(big = cmp_ge_96(*a, f)); i++) sub_96_where(big, a, f);
}
__device__ __forceinline__ void keep_square_exact(int96 *a, int96 f) {
  for (unsigned int i = 0; i < TF_MAX_CORRECTIONS && a->w2 >= TF_SQUARE_LIMIT_W2; i++) sub_96(a, *a, f);
}
__device__ __forceinline__ void reduce_below_f(int96 *a, int96 f) {
  for (unsigned int i = 0; i < TF_MAX_CORRECTIONS && cmp_ge_96(*a, f); i++) sub_96(a, *a, f);
}

// ------------------------------------------------------ candidate test
// |base|^exp modulo f, fully reduced (0 ≤ result < f) for every f of this
// width.  Left-to-right square-and-multiply from prefix_power over the
// tail_bits low bits of exp; the exponent bits, and so the loop, are the
// same for every thread of a launch.
template <class W>
__device__ __forceinline__ int96_t<W> residue_FC96(int96_t<W> f, int192 prefix_power, unsigned int exp, int tail_bits,
                                                   int base) {
  const unsigned int b = base < 0 ? 0u - static_cast<unsigned int>(base) : static_cast<unsigned int>(base);
  const bool small_base = b <= TF_SMALL_BASE_MAX;
  const tq_real<W> f_reciprocal = reciprocal_FC96(f);
  unsigned int exp_bits = exp << (32 - tail_bits);

  int96_t<W> a;
  // the working value (64-bit width: w4 keeps prefix_power.w4)
  int192_t<W> x = {W(prefix_power.w0), W(prefix_power.w1), W(prefix_power.w2),
                   W(prefix_power.w3), W(prefix_power.w4), W(prefix_power.w5)};
  mod_192_96(&a, x, f, f_reciprocal, false, b, small_base);

  while (exp_bits != 0) {
    keep_square_exact(&a, f);
    square_width(&x, a);
    const bool bit = (exp_bits & 0x80000000u) != 0;
    mod_192_96(&a, x, f, f_reciprocal, bit, b, small_base);
    if (bit && !small_base) {
      // a·|b| as a reduction of its own: a < 2^96 and |b| ≤ 2^31 keep the
      // product within the digit ranges for every f of this width
      int192_t<W> y = {a.w0, a.w1, a.w2, W(0u), W(0u), W(0u)};
      mul_128_32(y.w0, y.w1, y.w2, y.w3, W(b));
      mod_192_96(&a, y, f, f_reciprocal, false, 0u, true);
    }
    exp_bits <<= 1;
  }
  // the residue may be f or more: bring it below f
  reduce_below_f(&a, f);
  return a;
}

// The factor decision for the final residue a of the threads in `live` and
// its record in RES.
template <class T, class W>
__device__ __forceinline__ void check_factor96(const T &th, tq_mask<W> live, int96_t<W> f, int96_t<W> a,
                                               bool negative_base, unsigned int *RES) {
  tq_mask<W> hit;
  if (negative_base)
    hit = (a.w0 == f.w0 - 1u) & (a.w1 == f.w1) & (a.w2 == f.w2);
  else
    hit = (a.w0 == 1u) & (a.w1 == 0u) & (a.w2 == 0u);
  hit = hit & live & (((f.w0 - 1u) | f.w1 | f.w2) != 0u);
  if (!tq_any(hit)) return;
  th.with_lanes(
      hit,
      [&](unsigned int f2, unsigned int f1, unsigned int f0) {
        const unsigned int i = atomicInc(&RES[0], 10000u);
        if (i < RES_MAX_FACTORS) {
          RES[3 * i + 1] = f2;
          RES[3 * i + 2] = f1;
          RES[3 * i + 3] = f0;
        }
      },
      f.w2, f.w1, f.w0);
}

// The whole test of the candidates f of the threads in `live`; the final
// residues come back for the tests.
template <class T, class W>
__device__ __forceinline__ int96_t<W> test_FC96_torqix_95(const T &th, tq_mask<W> live, int96_t<W> f,
                                                          int192 prefix_power, unsigned int exp, unsigned int *RES,
                                                          int tail_bits, int base) {
#if TF_BITS == 64
  f.w2 = W(0u);  // every candidate of this width is below 2^64
#endif
  const int96_t<W> a = residue_FC96(f, prefix_power, exp, tail_bits, base);
  check_factor96(th, live, f, a, base < 0, RES);
  return a;
}

// ------------------------------------------------------ survivor list
// The logarithms of the bits of a word, the threads of a block and the
// threads of a warp.
constexpr unsigned int TF_LOG2_WORD_BITS = 5;
constexpr unsigned int TF_LOG2_BLOCK = 8;
constexpr unsigned int TF_LOG2_WARP = 5;
static_assert((1u << TF_LOG2_BLOCK) == THREADS_PER_BLOCK, "the prefix sum runs over the block's threads");

// From the block's process_bits bits of bit_array (the array of the whole
// chunk) it gives the block's survivor count in *total and stores the bit
// offsets of survivors first_slot … first_slot + capacity − 1 of the block's
// list in k_deltas[0 … capacity − 1].  Called by all threads of the block;
// each thread works on its own words and its own counter.
template <class T>
__device__ __forceinline__ void create_k_deltas(const T &th, const unsigned int *bit_array, unsigned int process_bits,
                                                int *total, unsigned short *k_deltas, unsigned int first_slot,
                                                unsigned int capacity) {
  typedef typename T::word W;
  __shared__ unsigned short bitcount[THREADS_PER_BLOCK];
  const W t = th.tid();
  const tq_mask<W> live = th.live();
  const unsigned int words_per_thread = process_bits >> (TF_LOG2_WORD_BITS + TF_LOG2_BLOCK);
  // the thread's words: words_per_thread of them from its first word
  const W first_word = t * words_per_thread;
  const auto words = th.own_run(bit_array + ((th.bid() * process_bits) >> TF_LOG2_WORD_BITS), words_per_thread);

  W count(0u);
  for (unsigned int w = 0; w < words_per_thread; w++) count += tq_popc(th.load(words, w, live));
  th.store_own(bitcount, count);

  // inclusive prefix sum over the block's counters; the steps below
  // TF_LOG2_WARP stay in one warp
  for (unsigned int s = 0; s < TF_LOG2_BLOCK; s++) {
    if (s < TF_LOG2_WARP)
      th.sync_warp();
    else
      th.sync_block();
    const tq_mask<W> adds = live & ((t & (1u << s)) != 0u);
    if (tq_any(adds)) {
      const W u = (t & ~((2u << s) - 1u)) + ((1u << s) - 1u);
      th.store_own_where(adds, bitcount, th.gather(bitcount, t, adds) + th.gather(bitcount, u, adds));
    }
  }
  th.sync_block();

  const unsigned int n = bitcount[THREADS_PER_BLOCK - 1];
  W slot = W(n) - th.gather(bitcount, t, live);  // survivors of threads t+1 … 255 come first
  for (unsigned int w = 0; w < words_per_thread; w++) {
    W v = th.load(words, w, live);
    for (;;) {
      // the set bits from the top down
      const tq_mask<W> more = live & (v != 0u);
      if (!tq_any(more)) break;
      const W b = tq_top_bit(v);
      v = tq_select(more, v & ~(W(1u) << b), v);
      const tq_mask<W> keep = more & (slot >= first_slot) & (slot - first_slot < capacity);
      th.scatter(k_deltas, slot - first_slot, 32u * (first_word + w) + b, keep);
      slot = tq_select(more, slot + 1u, slot);
    }
  }
  *total = static_cast<int>(n);
  th.sync_block();
}

// ------------------------------------------------------ kernel bodies
// One thread per ktab entry: k = k_start + CLASS_COUNT·ktab[index].
struct cpusieve_kernel {
  template <class T>
  __device__ static __forceinline__ void run(const T &th, unsigned int exp, int base, int96 k_start,
                                             const unsigned int *ktab, int tail_bits, int192 prefix_power,
                                             unsigned int *RES) {
    typedef typename T::word W;
    const W index = th.bid() * th.bdim() + th.tid();
    int96_t<W> f;
    create_FC96(&f, exp, k_start, th.gather(ktab, index, th.live()));
    test_FC96_torqix_95(th, th.live(), f, prefix_power, exp, RES, tail_bits, base);
  }
};

// One block per process_bits bits of sieve_bits: the block's survivor list,
// then its candidates, 256 consecutive entries per pass.
struct gpusieve_kernel {
  template <class T>
  __device__ static __forceinline__ void run(const T &th, unsigned int exp, int base, int96 k_start,
                                             const unsigned int *sieve_bits, unsigned int process_bits, int tail_bits,
                                             int192 prefix_power, unsigned int *RES) {
    typedef typename T::word W;
    TQ_DYNAMIC_SHARED(th, unsigned short, k_deltas);
    // the list is worked through in rounds of the smallest capacity the
    // launcher gives, so that it never outgrows the shared array
    const unsigned int capacity = tf_gs_min_shared_bytes(process_bits) / 2u;

    // the candidate of the block's first bit, the same for all its threads
    int96 fbase;
    create_fbase96(&fbase, k_start, exp, th.bid() * process_bits);
    const int96_t<W> fbase_w = {W(fbase.w0), W(fbase.w1), W(fbase.w2)};

    int total;
    unsigned int first = 0;
    create_k_deltas(th, sieve_bits, process_bits, &total, k_deltas, first, capacity);
    for (;;) {
      const unsigned int n = static_cast<unsigned int>(total) - first;
      const unsigned int in_round = n < capacity ? n : capacity;
      tq_mask<W> live;
      for (W i = th.tid(); tq_any(live = th.live() & (i < in_round)); i += THREADS_PER_BLOCK) {
        int96_t<W> f;
        create_FC96_mad(&f, exp, fbase_w, W(th.gather(k_deltas, i, live)));
        test_FC96_torqix_95(th, live, f, prefix_power, exp, RES, tail_bits, base);
      }
      first += in_round;
      if (first >= static_cast<unsigned int>(total)) break;
      th.sync_block();  // every thread is done with this round's entries
      create_k_deltas(th, sieve_bits, process_bits, &total, k_deltas, first, capacity);
    }
  }
};

}  // namespace TF_NS

#if !defined(TF_NO_KERNELS)

__global__ void TF_LAUNCH_BOUNDS TF_KERNEL(unsigned int exp, int base, int96 k_start, unsigned int *ktab,
                                           int tail_bits, int192 prefix_power, unsigned int *RES) {
  TQ_KERNEL_BODY(TF_NS::cpusieve_kernel, exp, base, k_start, ktab, tail_bits, prefix_power, RES);
}
TQ_REGISTER_KERNEL(TF_KERNEL, TF_NS::cpusieve_kernel)

__global__ void TF_LAUNCH_BOUNDS TF_KERNEL_GS(unsigned int exp, int base, int96 k_start, unsigned int *sieve_bits,
                                              unsigned int process_bits, int tail_bits, int192 prefix_power,
                                              unsigned int *RES) {
  TQ_KERNEL_BODY(TF_NS::gpusieve_kernel, exp, base, k_start, sieve_bits, process_bits, tail_bits, prefix_power, RES);
}
TQ_REGISTER_KERNEL(TF_KERNEL_GS, TF_NS::gpusieve_kernel)

// the lane forms of both kernels
TQ_REGISTER_LANES(TF_LANES_UNIT)

#endif  // !TF_NO_KERNELS

#undef TF_NS
#undef TF_KERNEL
#undef TF_KERNEL_GS
#undef TF_LANES_UNIT
#undef TF_SQUARE_LIMIT_W2
#undef TF_SMALL_BASE_MAX
#undef TF_MAX_CORRECTIONS
