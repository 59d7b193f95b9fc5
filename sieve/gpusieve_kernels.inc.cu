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

// Per thread: the inverse of 9240·exp modulo its prime.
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
      i = (int)(256 * block + t) - 202;
    }
    const unsigned p = (unsigned)rowinfo[GS_ROWINFO_PAIRS + 2 * i];
    const unsigned a = (unsigned)(((unsigned long long)exp * 9240ull) % p);
    rowinfo[GS_ROWINFO_PAIRS + 2 * i + 1] = (int)modularinverse(a, p);
  }
};


// Per thread: the first bit its prime clears in the chunk that begins at k_start.
struct calc_bit_to_clear {
  template <class T>
  __device__ static void run(const T &th, unsigned int exp, int96 k_start, int *rowinfo, unsigned char *pinfo) {
    th.each_thread([&](unsigned t) { thread(th.bid(), t, exp, k_start, rowinfo, pinfo); });
  }
  __device__ static __forceinline__ void thread(unsigned block, unsigned t, unsigned int exp, int96 k_start,
                                                int *rowinfo, unsigned char *pinfo);
};

__device__ __forceinline__ void calc_bit_to_clear::thread(unsigned block, unsigned t, unsigned int exp, int96 k_start,
                                                          int *rowinfo, unsigned char *pinfo) {
  int i;
  int row = -1;
  if (block == 0) {
    if (t < (unsigned)primesNotSieved || t >= (unsigned)(primesNotSieved + primesHandledWithSpecialCode)) return;
    i = (int)t;
  } else {
    row = (int)block - 1;
    i = rowinfo[GS_ROWINFO_FIRST_INDEX + row] + (int)t * rowinfo[GS_ROWINFO_STRIDE + row];
  }
  const unsigned long long p = (unsigned)rowinfo[GS_ROWINFO_PAIRS + 2 * i];
  const unsigned long long inv = (unsigned)rowinfo[GS_ROWINFO_PAIRS + 2 * i + 1];
  const tq_modulus mp((unsigned)p);
  const unsigned long long k = ((unsigned long long)k_start.w1 << 32) | k_start.w0;
  const unsigned long long km = tq_umod64(k, mp);
  const unsigned long long x = 2ull * exp * km + 1;
  const unsigned long long xm = tq_umod64(x, mp);
  const unsigned bit = (unsigned)tq_umod64((p - xm) * inv, mp);
  if (row < 0) {
    reinterpret_cast<unsigned short *>(pinfo)[i] = (unsigned short)bit;
  } else {
    unsigned *w = reinterpret_cast<unsigned *>(pinfo + rowinfo[GS_ROWINFO_OFFSET + row]) + t;
    *w = (*w & (unsigned)rowinfo[GS_ROWINFO_MASK + row]) + bit;
  }
}


// ============================================================ segment sieve

#define GS_IREC(p) (0xffffffffu / (p) + 1u)

// Special primes 13 … 61: prime, integer reciprocal, word pattern of its
// multiples below 32, 32 mod p.
__constant__ unsigned gs_small_prime[13] = {13, 17, 19, 23, 29, 31, 37, 41, 43, 47, 53, 59, 61};
__constant__ unsigned gs_small_recip[13] = {GS_IREC(13), GS_IREC(17), GS_IREC(19), GS_IREC(23), GS_IREC(29),
                                            GS_IREC(31), GS_IREC(37), GS_IREC(41), GS_IREC(43), GS_IREC(47),
                                            GS_IREC(53), GS_IREC(59), GS_IREC(61)};
__constant__ unsigned gs_small_pattern[13] = {0x04002001u, 0x00020001u, 0x00080001u, 0x00800001u, 0x20000001u,
                                              0x80000001u, 1u, 1u, 1u, 1u, 1u, 1u, 1u};
__constant__ unsigned gs_small_step[13] = {6, 15, 13, 9, 3, 1, 32, 32, 32, 32, 32, 32, 32};

// Special primes 67 … 251 (at most one mark per 64-bit word).
__constant__ unsigned gs_mid_prime[36] = {67,  71,  73,  79,  83,  89,  97,  101, 103, 107, 109, 113,
                                          127, 131, 137, 139, 149, 151, 157, 163, 167, 173, 179, 181,
                                          191, 193, 197, 199, 211, 223, 227, 229, 233, 239, 241, 251};
#define GS_IREC4(a, b, c, d) GS_IREC(a), GS_IREC(b), GS_IREC(c), GS_IREC(d)
__constant__ unsigned gs_mid_recip[36] = {
    GS_IREC4(67, 71, 73, 79),     GS_IREC4(83, 89, 97, 101),    GS_IREC4(103, 107, 109, 113),
    GS_IREC4(127, 131, 137, 139), GS_IREC4(149, 151, 157, 163), GS_IREC4(167, 173, 179, 181),
    GS_IREC4(191, 193, 197, 199), GS_IREC4(211, 223, 227, 229), GS_IREC4(233, 239, 241, 251)};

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
  th.with_lanes(th.live() & (o <= 65535u), [&](unsigned ol) { gs_mark(locsieve, ol); }, o);
}

// A group's leader row: one hit at most; its prime and reciprocal become the
// thread's base for the first packed unit.
template <class T, class W>
__device__ __forceinline__ void gs_leader(const T &th, unsigned *locsieve, const unsigned char *&row, W block_start,
                                          bool rounded, W &base, W &base_recip) {
  const unsigned *lw = reinterpret_cast<const unsigned *>(row);
  base = th.load_own(lw + 512);
  base_recip = th.load_own(lw + 256);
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
    p = base + 2u * ((w >> D_SHIFT) & 0x7fu);
    recip = base_recip - (w >> RD_SHIFT);
    const W x = (w & ((1u << D_SHIFT) - 1)) - block_start;
    gs_mark_once(th, locsieve, ROUNDED ? gs_offset_rounded(x, recip, p) : gs_offset_int(x, recip, p));
    row += GS_PACKED_ROW_BYTES;
  }
  base = p;
  base_recip = recip;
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
  __shared__ unsigned locsieve[block_size_in_bytes / 4];
  const W t = th.tid();
  const tq_mask<W> live = th.live();
  const unsigned n = primes_per_thread;
  const W block_start(th.bid() * (unsigned)block_size);

  // ---- special primes 13 … 251 on the thread's own 256 bits
  {
    const unsigned short *slot = reinterpret_cast<const unsigned short *>(pinfo);
    const W s = block_start + 256u * t;
    W w[8];
    TQ_UNROLL
    for (int k = 0; k < 8; k++) w[k] = W(0u);
    for (int i = 0; i < 13; i++) {
      const W p(gs_small_prime[i]);
      W o = gs_offset_int(W(slot[primesNotSieved + i]) - s, W(gs_small_recip[i]), p);
      const W pattern(gs_small_pattern[i]);
      const unsigned step = gs_small_step[i];
      TQ_UNROLL
      for (int k = 0; k < 8; k++) {
        w[k] |= tq_shl(pattern, o);
        o -= step;
        o = tq_select(tq_neg(o), o + p, o);
      }
    }
    for (int i = 0; i < 36; i++) {
      const W p(gs_mid_prime[i]);
      W o = gs_offset_int(W(slot[primesNotSieved + 13 + i]) - s, W(gs_mid_recip[i]), p);
      TQ_UNROLL
      for (int m = 0; m < 4; m++) {
        w[2 * m] |= tq_shl(W(1u), o);
        w[2 * m + 1] |= tq_shl(W(1u), o - 32u);
        o -= 64u;
        o = tq_select(tq_neg(o), o + p, o);
      }
    }
    TQ_UNROLL
    for (int k = 0; k < 8; k++) th.scatter(locsieve, 8u * t + k, w[k], live);
  }
  th.sync_block();

  const unsigned char *row = pinfo + GS_PINFO_SPECIAL_BYTES;
  unsigned r = 1;
  if (n >= 1) {
    // ---- row 0: every prime shared by eight threads
    const unsigned *rw = reinterpret_cast<const unsigned *>(row);
    for (unsigned pass = 0; pass < 8; pass++) {
      const W j = 32u * pass + (t >> 3);
      const W w = th.gather(rw, j, live);
      const W p = w >> 16;
      const W o = gs_offset_int((w & 0xffffu) - block_start, th.gather(rw + 256, j, live), p);
      const W pos = o + (t & 7u) * p;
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

    // ---- rows 1 … 24, three at a time, one prime per thread
    for (; r < n && r < (unsigned)sieving64KCrossover; r += 3) {
      for (int k = 0; k < 3; k++) {
        const unsigned *pw = reinterpret_cast<const unsigned *>(row);
        const W w = th.load_own(pw);
        const W p = w >> 16;
        const W o = gs_offset_int((w & 0xffffu) - block_start, th.load_own(pw + 256), p);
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
    const W p = th.load_own(lw + 512);
    const W o = gs_offset_int(th.load_own(lw) - block_start, th.load_own(lw + 256), p);
    const tq_mask<W> first = live & (o <= 65535u);
    th.with_lanes(first, [&](unsigned ol) { gs_mark(locsieve, ol); }, o);
    th.with_lanes(first & (o + p <= 65535u), [&](unsigned ol) { gs_mark(locsieve, ol); }, o + p);
    row += GS_LEADER_ROW_BYTES;
    W base, base_recip;

    // ---- group 1: leader, then packed rows in units of three
    gs_leader(th, locsieve, row, block_start, false, base, base_recip);
    r = 27;
    for (; r < n && r <= (unsigned)sieving128KCrossover; r += 3)
      gs_packed_unit<3, GS_G1_D_SHIFT, GS_G1_RD_SHIFT, false>(th, locsieve, row, block_start, base, base_recip);

    if (r < n) {
      // ---- group 2: leader, packed rows in units of four, rounded reciprocals
      gs_leader(th, locsieve, row, block_start, true, base, base_recip);
      r = 49;
      for (; r < n && r < (unsigned)sieving1MCrossover; r += 4)
        gs_packed_unit<4, GS_G2_D_SHIFT, GS_G2_RD_SHIFT, true>(th, locsieve, row, block_start, base, base_recip);

      if (r < n) {
        // ---- group 3: the same with the group-3 word layout
        gs_leader(th, locsieve, row, block_start, true, base, base_recip);
        r = 318;
        for (; r < n; r += 4)
          gs_packed_unit<4, GS_G3_D_SHIFT, GS_G3_RD_SHIFT, true>(th, locsieve, row, block_start, base, base_recip);
      }
    }
  }
  th.sync_block();

  // ---- write-out, inverted: a set bit of sieve_bits is a survivor
  unsigned *out = reinterpret_cast<unsigned *>(sieve_bits) + (size_t)2048 * th.bid();
  TQ_UNROLL
  for (int j = 0; j < 8; j++) th.store_own(out + 256 * j, ~th.load_own(locsieve + 256 * j));
}
