// The device code of the GPU sieve: the per-exponent inverses, the per-chunk
// first bits to clear and the segment sieve, as bodies for a group of
// threads (include/tq_words.h).  No include guard: sieve/gpusieve.cu builds
// it for the GPU and the CPU device's scalar path, sieve/gpusieve.lanes.cpp
// once per SIMD target for the lane path.
#include "sieve/gpusieve.h"
#include "tq_words.h"


// ===================================================== inverse and start bits

// Inverse of a modulo p (0 < a < p, gcd 1) in [0, p); 0 for a = 0.
__device__ __forceinline__ unsigned modularinverse(unsigned a, unsigned p) {
  unsigned x = a, y = p;
  int sx = 1, sy = 0;
  while (y != 0) {
    const unsigned q = x / y;
    const unsigned r = x - q * y;
    x = y;
    y = r;
    const int s = sx - (int)q * sy;
    sx = sy;
    sy = s;
  }
  if (sx < 0) sx += (int)p;
  return (unsigned)sx;
}

// Per thread: the inverse of 2·CLASS_COUNT·exp modulo its prime.
struct calc_modular_inverses {
  template <class T>
  __device__ static void run(const T &th, unsigned int exp, int *rowinfo) {
    th.each_thread([&](unsigned t) { thread(th.bid(), t, exp, rowinfo); });
  }
  __device__ static __forceinline__ void thread(unsigned block, unsigned t, unsigned int exp, int *rowinfo) {
    int i;
    if (block == 0) {
      if (t < (unsigned)primesNotSieved || t >= (unsigned)(primesNotSieved + primesHandledWithSpecialCode)) return;
      i = (int)t;
    } else {
      // GS_FIRST_PLAIN + threadsPerBlock·(block − 1) + t
      i = (int)(threadsPerBlock * block + t) - (threadsPerBlock - GS_FIRST_PLAIN);
    }
    const unsigned p = (unsigned)rowinfo[GS_ROWINFO_PAIRS + 2 * i];
    const unsigned a = (unsigned)(((unsigned long long)exp * (2ull * CLASS_COUNT)) % p);
    rowinfo[GS_ROWINFO_PAIRS + 2 * i + 1] = (int)modularinverse(a, p);
  }
};


// The first bit that prime p clears in a chunk whose first candidate has
// this k: the s >= 0 with p | 2·exp·(k + CLASS_COUNT·s) + 1, from inv, the
// inverse of 2·CLASS_COUNT·exp modulo p.  The lane path has a form of its
// own for lane words (sieve/gpusieve.lanes.cpp) that computes the same
// remainders.
__device__ __forceinline__ unsigned gs_first_bit(unsigned p32, unsigned inv32, unsigned int exp,
                                                 unsigned long long k) {
  const unsigned long long p = p32;
  const unsigned long long inv = inv32;
  const tq_modulus mp(p32);
  const unsigned long long km = tq_umod64(k, mp);
  const unsigned long long x = 2ull * exp * km + 1;
  const unsigned long long xm = tq_umod64(x, mp);
  return (unsigned)tq_umod64((p - xm) * inv, mp);
}

// Per thread: the first bit its prime clears in the chunk that begins at
// k_start.  Block 0 holds the special primes (one thread each, their bits
// as 16-bit slots), block r + 1 row r (one prime per thread, its bits added
// to the row's word of the thread under the row's mask).
struct calc_bit_to_clear {
  template <class T>
  __device__ static void run(const T &th, unsigned int exp, int96 k_start, int *rowinfo, unsigned char *pinfo);
};

template <class T>
__device__ void calc_bit_to_clear::run(const T &th, unsigned int exp, int96 k_start, int *rowinfo,
                                       unsigned char *pinfo) {
  typedef typename T::word W;
  const W t = th.tid();
  const unsigned long long k = ((unsigned long long)k_start.w1 << 32) | k_start.w0;
  const int *pairs = rowinfo + GS_ROWINFO_PAIRS;
  const bool special = th.bid() == 0;
  const int row = (int)th.bid() - 1;
  tq_mask<W> m = th.live();
  W i;
  if (special) {
    m = m & (t >= (unsigned)primesNotSieved) & (t < (unsigned)GS_FIRST_PLAIN);
    if (!tq_any(m)) return;
    i = t;
  } else {
    i = (unsigned)rowinfo[GS_ROWINFO_FIRST_INDEX + row] + t * (unsigned)rowinfo[GS_ROWINFO_STRIDE + row];
  }
  const W bit = gs_first_bit(th.gather(pairs, 2u * i, m), th.gather(pairs + 1, 2u * i, m), exp, k);
  if (special) {
    th.scatter(reinterpret_cast<unsigned short *>(pinfo), i, bit, m);
  } else {
    unsigned *w = reinterpret_cast<unsigned *>(pinfo + rowinfo[GS_ROWINFO_OFFSET + row]);
    th.store_own(w, (th.load_own(w) & (unsigned)rowinfo[GS_ROWINFO_MASK + row]) + bit);
  }
}


// ============================================================ segment sieve

// The special primes 13 … 251: those below 64, with several or one mark per
// 32-bit word of a thread's bits, and the others, with one mark per 64-bit
// word at most.
#define GS_SMALL_PRIMES(X) X(13) X(17) X(19) X(23) X(29) X(31) X(37) X(41) X(43) X(47) X(53) X(59) X(61)
#define GS_MID_PRIMES(X)                                                                                          \
  X(67) X(71) X(73) X(79) X(83) X(89) X(97) X(101) X(103) X(107) X(109) X(113) X(127) X(131) X(137) X(139) X(149) \
  X(151) X(157) X(163) X(167) X(173) X(179) X(181) X(191) X(193) X(197) X(199) X(211) X(223) X(227) X(229) X(233) \
  X(239) X(241) X(251)
#define GS_ONE(p) +1
#define GS_PRIME(p) p,
// integer reciprocal
#define GS_IREC(p) (0xffffffffu / (p) + 1u),
// the marks of a prime below 32 in a word whose bit 0 it divides: bits 0, p
// and 2p at most (3·13 > 32)
#define GS_PATTERN(p) (1u | ((p) < 32 ? 1u << ((p) & 31) : 0u) | (2 * (p) < 32 ? 1u << ((2 * (p)) & 31) : 0u)),
// the step of the offset from one word to the next
#define GS_STEP(p) (32u % (p)),

constexpr int gs_small_count = 0 GS_SMALL_PRIMES(GS_ONE);
constexpr int gs_mid_count = 0 GS_MID_PRIMES(GS_ONE);
static_assert(gs_small_count + gs_mid_count == primesHandledWithSpecialCode, "the special primes are 13 … 251");

__constant__ unsigned gs_small_prime[gs_small_count] = {GS_SMALL_PRIMES(GS_PRIME)};
__constant__ unsigned gs_small_recip[gs_small_count] = {GS_SMALL_PRIMES(GS_IREC)};
__constant__ unsigned gs_small_pattern[gs_small_count] = {GS_SMALL_PRIMES(GS_PATTERN)};
__constant__ unsigned gs_small_step[gs_small_count] = {GS_SMALL_PRIMES(GS_STEP)};
__constant__ unsigned gs_mid_prime[gs_mid_count] = {GS_MID_PRIMES(GS_PRIME)};
__constant__ unsigned gs_mid_recip[gs_mid_count] = {GS_MID_PRIMES(GS_IREC)};

// The kernel is written for a group of threads `th` and its word type W
// (include/tq_words.h), one thread and plain words on the GPU: the values of
// the primes and offsets are words per thread, signed where they can be
// negative, and the marks in the block's bits are made thread by thread.

// (f - s) mod p from an integer reciprocal, with one correction; exact for
// the special primes and the plain rows, and for the larger primes whenever
// the result lies inside a block.
template <class W>
__device__ __forceinline__ W gs_offset_int(W x, W recip, W p) {
  const W q = tq_mulhi_s(x, recip);
  const W o = x - q * p;
  return tq_select(tq_neg(o - p), o, o - p);
}

// The same from a rounded reciprocal (groups 2 and 3), no correction: exact
// whenever the result lies inside a block, negative or beyond it otherwise.
template <class W>
__device__ __forceinline__ W gs_offset_rounded(W x, W recip, W p) {
  const W q = tq_mulhi_s(x, recip);
  return x - q * p;
}

// Marks bit pos of the block (include/tq_words.h), and the same leaving a
// bit that is already set alone.
__device__ __forceinline__ void gs_mark(unsigned *locsieve, unsigned pos) { tq_block_set_bit(locsieve, pos); }
__device__ __forceinline__ void gs_mark_if_clear(unsigned *locsieve, unsigned pos) {
  tq_block_set_bit_if_clear(locsieve, pos);
}

// Marks the single hit of a group prime, where it lies inside the block.
template <class T, class W>
__device__ __forceinline__ void gs_mark_once(const T &th, unsigned *locsieve, W o) {
  th.with_lanes(th.live() & (o <= GS_BLOCK_LAST_BIT), [&](unsigned ol) { gs_mark(locsieve, ol); }, o);
}

// A group's leader row: one hit at most; its prime and reciprocal become the
// thread's base for the first packed unit.
template <class T, class W>
__device__ __forceinline__ void gs_leader(const T &th, unsigned *locsieve, const unsigned char *&row, W block_start,
                                          bool rounded, W &base, W &base_recip) {
  const unsigned *lw = reinterpret_cast<const unsigned *>(row);
  base = th.load_own(lw + GS_PLANE_PRIME);
  base_recip = th.load_own(lw + GS_PLANE_RECIP);
  const W x = th.load_own(lw) - block_start;
  gs_mark_once(th, locsieve, rounded ? gs_offset_rounded(x, base_recip, base) : gs_offset_int(x, base_recip, base));
  row += GS_LEADER_ROW_BYTES;
}

// One unit of packed rows, all decoded against the same base; the unit's last
// prime and reciprocal become the base of the next unit.
template <int UNIT, int D_SHIFT, int RD_SHIFT, bool ROUNDED, class T, class W>
__device__ __forceinline__ void gs_packed_unit(const T &th, unsigned *locsieve, const unsigned char *&row,
                                               W block_start, W &base, W &base_recip) {
  W p = base, recip = base_recip;
  TQ_UNROLL
  for (int k = 0; k < UNIT; k++) {
    const W w = th.load_own(reinterpret_cast<const unsigned *>(row));
    p = base + 2u * ((w >> D_SHIFT) & ((1u << GS_D_BITS) - 1u));
    recip = base_recip - (w >> RD_SHIFT);
    const W x = (w & ((1u << D_SHIFT) - 1)) - block_start;
    gs_mark_once(th, locsieve, ROUNDED ? gs_offset_rounded(x, recip, p) : gs_offset_int(x, recip, p));
    row += GS_PACKED_ROW_BYTES;
  }
  base = p;
  base_recip = recip;
}

// A group of packed rows from row `leader` up to row `end` (exclusive) or
// the n-th: the leader, then the packed rows in units; the row after the
// last one walked.
template <int UNIT, int D_SHIFT, int RD_SHIFT, bool ROUNDED, class T, class W>
__device__ __forceinline__ unsigned gs_group(const T &th, unsigned *locsieve, const unsigned char *&row,
                                             W block_start, unsigned leader, unsigned end, unsigned n) {
  W base, base_recip;
  gs_leader(th, locsieve, row, block_start, ROUNDED, base, base_recip);
  unsigned r = leader + 1;
  for (; r < n && r < end; r += UNIT)
    gs_packed_unit<UNIT, D_SHIFT, RD_SHIFT, ROUNDED>(th, locsieve, row, block_start, base, base_recip);
  return r;
}

// One block of 256 threads sieves block_size bits: the special primes first,
// each thread on its own 256 bits, then the rows, one prime per thread.
struct seg_sieve {
  template <class T>
  __device__ static void run(const T &th, unsigned char *sieve_bits, unsigned char *pinfo,
                             unsigned int primes_per_thread);
};

template <class T>
__device__ void seg_sieve::run(const T &th, unsigned char *sieve_bits, unsigned char *pinfo,
                               unsigned int primes_per_thread) {
  typedef typename T::word W;
  __shared__ unsigned locsieve[GS_BLOCK_WORDS];
  const W t = th.tid();
  const tq_mask<W> live = th.live();
  const unsigned n = primes_per_thread;
  const W block_start(th.bid() * (unsigned)block_size);

  // ---- special primes 13 … 251 on the thread's own 256 bits
  {
    const unsigned short *slot = reinterpret_cast<const unsigned short *>(pinfo);
    const W s = block_start + (unsigned)GS_THREAD_BITS * t;
    W w[GS_THREAD_WORDS];
    TQ_UNROLL
    for (int k = 0; k < GS_THREAD_WORDS; k++) w[k] = W(0u);
    for (int i = 0; i < gs_small_count; i++) {
      const W p(gs_small_prime[i]);
      W o = gs_offset_int(W(slot[primesNotSieved + i]) - s, W(gs_small_recip[i]), p);
      const W pattern(gs_small_pattern[i]);
      const unsigned step = gs_small_step[i];
      TQ_UNROLL
      for (int k = 0; k < GS_THREAD_WORDS; k++) {
        w[k] |= tq_shl(pattern, o);
        o -= step;
        o = tq_select(tq_neg(o), o + p, o);
      }
    }
    for (int i = 0; i < gs_mid_count; i++) {
      const W p(gs_mid_prime[i]);
      W o = gs_offset_int(W(slot[primesNotSieved + gs_small_count + i]) - s, W(gs_mid_recip[i]), p);
      TQ_UNROLL
      for (int m = 0; m < GS_THREAD_WORDS / 2; m++) {
        w[2 * m] |= tq_shl(W(1u), o);
        w[2 * m + 1] |= tq_shl(W(1u), o - 32u);
        o -= 64u;
        o = tq_select(tq_neg(o), o + p, o);
      }
    }
    TQ_UNROLL
    for (int k = 0; k < GS_THREAD_WORDS; k++) th.scatter(locsieve, (unsigned)GS_THREAD_WORDS * t + k, w[k], live);
  }
  th.sync_block();

  const unsigned char *row = pinfo + GS_PINFO_SPECIAL_BYTES;
  unsigned r = 1;
  if (n >= 1) {
    // ---- row 0: every prime shared by GS_ROW0_SHARE threads
    const unsigned *rw = reinterpret_cast<const unsigned *>(row);
    for (unsigned pass = 0; pass < (unsigned)GS_ROW0_SHARE; pass++) {
      const W j = (unsigned)(threadsPerBlock / GS_ROW0_SHARE) * pass + (t >> GS_ROW0_SHARE_LOG2);
      const W w = th.gather(rw, j, live);
      const W p = w >> GS_PLAIN_SHIFT;
      const W o = gs_offset_int((w & ~GS_PLAIN_MASK) - block_start, th.gather(rw + GS_PLANE_RECIP, j, live), p);
      const W pos = o + (t & (GS_ROW0_SHARE - 1u)) * p;
      th.with_lanes(
          live,
          [&](unsigned pl, unsigned posl) {
            unsigned byte = posl >> 3;
            const unsigned bit = posl & 7;
            while (byte < (unsigned)block_size_in_bytes) {
              gs_mark_if_clear(locsieve, 8 * byte + bit);
              byte += pl;
            }
          },
          p, pos);
    }
    row += GS_PLAIN_ROW_BYTES;

    // ---- rows 1 … 24, in units of GS_PLAIN_UNIT, one prime per thread
    for (; r < n && r < (unsigned)sieving64KCrossover; r += GS_PLAIN_UNIT) {
      for (int k = 0; k < GS_PLAIN_UNIT; k++) {
        const unsigned *pw = reinterpret_cast<const unsigned *>(row);
        const W w = th.load_own(pw);
        const W p = w >> GS_PLAIN_SHIFT;
        const W o = gs_offset_int((w & ~GS_PLAIN_MASK) - block_start, th.load_own(pw + GS_PLANE_RECIP), p);
        th.with_lanes(
            live,
            [&](unsigned pl, unsigned ol) {
              for (unsigned pos = ol; pos < (unsigned)block_size; pos += pl) gs_mark_if_clear(locsieve, pos);
            },
            p, o);
        row += GS_PLAIN_ROW_BYTES;
      }
    }
  }

  if (r < n) {
    // ---- crossover row: at most two hits per block
    const unsigned *lw = reinterpret_cast<const unsigned *>(row);
    const W p = th.load_own(lw + GS_PLANE_PRIME);
    const W o = gs_offset_int(th.load_own(lw) - block_start, th.load_own(lw + GS_PLANE_RECIP), p);
    const tq_mask<W> first = live & (o <= GS_BLOCK_LAST_BIT);
    th.with_lanes(first, [&](unsigned ol) { gs_mark(locsieve, ol); }, o);
    th.with_lanes(first & (o + p <= GS_BLOCK_LAST_BIT), [&](unsigned ol) { gs_mark(locsieve, ol); }, o + p);
    row += GS_LEADER_ROW_BYTES;

    // ---- group 1: packed rows in units of three; groups 2 and 3: units of
    // four, rounded reciprocals, each with its own word layout
    r = gs_group<GS_G1_UNIT, GS_G1_D_SHIFT, GS_G1_RD_SHIFT, false>(th, locsieve, row, block_start, GS_G1_LEADER,
                                                                   GS_G2_LEADER, n);
    if (r < n) {
      r = gs_group<GS_G2_UNIT, GS_G2_D_SHIFT, GS_G2_RD_SHIFT, true>(th, locsieve, row, block_start, GS_G2_LEADER,
                                                                    GS_G3_LEADER, n);
      if (r < n)
        gs_group<GS_G3_UNIT, GS_G3_D_SHIFT, GS_G3_RD_SHIFT, true>(th, locsieve, row, block_start, GS_G3_LEADER, n, n);
    }
  }
  th.sync_block();

  // ---- write-out, inverted: a set bit of sieve_bits is a survivor
  unsigned *out = reinterpret_cast<unsigned *>(sieve_bits) + (size_t)GS_BLOCK_WORDS * th.bid();
  TQ_UNROLL
  for (int j = 0; j < GS_THREAD_WORDS; j++)
    th.store_own(out + threadsPerBlock * j, ~th.load_own(locsieve + threadsPerBlock * j));
}
