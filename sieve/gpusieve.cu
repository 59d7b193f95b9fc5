// torqix GPU sieve: set-up of the packed prime tables, the inverse and
// start-bit kernels, the segment sieve kernel and their host launches.
#include "sieve/gpusieve.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__CUDACC__)
// Shifts as the hardware does them: a count of 32 or more gives 0 (the CPU
// device provides the same helpers).
__device__ __forceinline__ unsigned int tq_shl32(unsigned int x, unsigned int n) {
  unsigned int r;
  asm("shl.b32 %0, %1, %2;" : "=r"(r) : "r"(x), "r"(n));
  return r;
}
__device__ __forceinline__ unsigned int tq_shr32(unsigned int x, unsigned int n) {
  unsigned int r;
  asm("shr.b32 %0, %1, %2;" : "=r"(r) : "r"(x), "r"(n));
  return r;
}
#define GS_UNROLL _Pragma("unroll")
#else
#define GS_UNROLL
#endif

unsigned primes_per_thread = 0;
int gpusieve_inverse_launches = 0;

static int gpusieve_initialized = 0;
static unsigned last_exponent_initialized = 0;

// Source name and call-site numbers reported by a failed CUDA call of the
// set-up.
#define GS_SOURCE_NAME "gpusieve"
#define GS_LINE_ALLOC_SIEVE_BITS 1288
#define GS_LINE_ALLOC_PINFO 1579
#define GS_LINE_COPY_PINFO 1580
#define GS_LINE_ALLOC_ROWINFO 1583
#define GS_LINE_COPY_ROWINFO 1584

// Group layouts of the packed rows: bits of the prime difference/2 and of the
// reciprocal difference, the kept-bit mask and the unit length.
#define GS_G1_D_SHIFT 18
#define GS_G1_RD_SHIFT 25
#define GS_G1_MASK 0xfffc0000u
#define GS_G2_D_SHIFT 20
#define GS_G2_RD_SHIFT 27
#define GS_G2_MASK 0xfff00000u
#define GS_G3_D_SHIFT 24
#define GS_G3_RD_SHIFT 31
#define GS_G3_MASK 0xff000000u
#define GS_PLAIN_MASK 0xffff0000u

void __checkCudaErrors(cudaError err, const char *file, int line) {
  if (err == cudaSuccess) return;
  fprintf(stderr, "%s(%i) : CUDA Runtime API error %d: %s.\n", file, line, (int)err, cudaGetErrorString(err));
  exit(-1);
}

// ============================================================ host set-up

void tiny_soe(unsigned count, unsigned *primes) {
  const size_t nflags = 20 * (size_t)count;
  unsigned char *flags = (unsigned char *)malloc(nflags);
  if (flags == NULL) {
    puts("error allocating tiny_soe flags");
    exit(1);
  }
  memset(flags, 1, nflags);

  unsigned found = 0;
  if (found < count) primes[found++] = 2;
  const size_t sieve_limit = (size_t)floor(sqrt(40.0 * count));
  size_t j = 1;
  for (; j < sieve_limit && j < nflags && found < count; j++) {
    if (!flags[j]) continue;
    const size_t q = 2 * j + 1;
    for (size_t m = j + q; m < nflags; m += q) flags[m] = 0;
    primes[found++] = (unsigned)q;
  }
  for (; j < nflags && found < count; j++)
    if (flags[j]) primes[found++] = (unsigned)(2 * j + 1);
  free(flags);
}

int gpusieve_rows_accepted(unsigned n) {
  const unsigned n25 = n < 25 ? n : 25;
  const unsigned n48 = n < 48 ? n : 48;
  const unsigned n317 = n < 317 ? n : 317;
  if (n > 1 && (n25 - 1) % 3 != 0) return 0;
  if (n == 26) return 0;
  if (n > 26 && (n48 - 26) % 3 != 1) return 0;
  if (n > 48 && (n317 - 48) % 4 != 1) return 0;
  if (n > 317 && (n - 317) % 4 != 1) return 0;
  return 1;
}

int gpusieve_adjust_primes(int v) {
  if (v >= 54)
    v = 54 + 256 * ((v - 54) / 256);
  else
    v = 54;
  while (!gpusieve_rows_accepted((unsigned)(v - 54) >> 8)) v += 256;
  return v;
}

size_t gpusieve_pinfo_bytes(unsigned n) {
  size_t bytes = GS_PINFO_SPECIAL_BYTES + (size_t)GS_PLAIN_ROW_BYTES * (n < 25 ? n : 25);
  if (n >= 26) bytes += GS_LEADER_ROW_BYTES;
  if (n >= 27) bytes += GS_LEADER_ROW_BYTES + (size_t)GS_PACKED_ROW_BYTES * ((n < 48 ? n : 48) - 27);
  if (n >= 49) bytes += GS_LEADER_ROW_BYTES + (size_t)GS_PACKED_ROW_BYTES * ((n < 317 ? n : 317) - 49);
  if (n >= 318) bytes += GS_LEADER_ROW_BYTES + (size_t)GS_PACKED_ROW_BYTES * (n - 318);
  return bytes;
}

size_t gpusieve_rowinfo_bytes(int v) { return 8 * (size_t)v + 67584; }

unsigned gpusieve_int_reciprocal(unsigned p) { return 0xffffffffu / p + 1u; }

unsigned gpusieve_rounded_reciprocal(unsigned p) { return (unsigned)(4294967296.0 / p - 0.5); }

namespace {

struct table_writer {
  const unsigned *primes;
  unsigned char *pinfo;
  int *rowinfo;
  size_t pos;  // write position in pinfo (bytes)
  unsigned row;
  unsigned c;  // running prime index

  unsigned *words_at(size_t byte) { return reinterpret_cast<unsigned *>(pinfo + byte); }

  void record_row(size_t offset, unsigned first, unsigned stride, unsigned mask) {
    rowinfo[GS_ROWINFO_OFFSET + row] = (int)offset;
    rowinfo[GS_ROWINFO_FIRST_INDEX + row] = (int)first;
    rowinfo[GS_ROWINFO_STRIDE + row] = (int)stride;
    rowinfo[GS_ROWINFO_MASK + row] = (int)mask;
    row++;
  }

  void plain_row() {
    record_row(pos, c, 1, GS_PLAIN_MASK);
    unsigned *w = words_at(pos);
    for (unsigned j = 0; j < 256; j++) {
      const unsigned p = primes[c + j];
      w[j] = p << 16;
      w[256 + j] = gpusieve_int_reciprocal(p);
    }
    pos += GS_PLAIN_ROW_BYTES;
    c += 256;
  }

  // Crossover row (stride 1) or a group's leader (stride t).
  void leader_row(unsigned stride, bool rounded) {
    record_row(pos, c, stride, 0);
    unsigned *w = words_at(pos);
    for (unsigned j = 0; j < 256; j++) {
      const unsigned p = primes[c + stride * j];
      w[j] = 0;
      w[256 + j] = rounded ? gpusieve_rounded_reciprocal(p) : gpusieve_int_reciprocal(p);
      w[512 + j] = p;
    }
    pos += GS_LEADER_ROW_BYTES;
  }

  // A group of t rows: its leader and t - 1 packed rows in units of `unit`.
  void group(unsigned t, int kind) {
    const bool rounded = kind != 1;
    const unsigned unit = kind == 1 ? 3 : 4;
    const unsigned d_shift = kind == 1 ? GS_G1_D_SHIFT : (kind == 2 ? GS_G2_D_SHIFT : GS_G3_D_SHIFT);
    const unsigned rd_shift = kind == 1 ? GS_G1_RD_SHIFT : (kind == 2 ? GS_G2_RD_SHIFT : GS_G3_RD_SHIFT);
    const unsigned mask = kind == 1 ? GS_G1_MASK : (kind == 2 ? GS_G2_MASK : GS_G3_MASK);
    const unsigned rd_max = kind == 1 ? 127 : (kind == 2 ? 31 : 1);

    leader_row(t, rounded);
    if (t >= 2) {
      for (unsigned r = 1; r < t; r++)
        record_row(pos + (size_t)GS_PACKED_ROW_BYTES * (r - 1), c + r, t, mask);
      for (unsigned r0 = 1; r0 < t; r0 += unit) {
        for (unsigned j = 0; j < 256; j++) {
          const unsigned b = primes[c + t * j + r0 - 1];
          const unsigned b_recip = rounded ? gpusieve_rounded_reciprocal(b) : gpusieve_int_reciprocal(b);
          for (unsigned r = r0; r < r0 + unit && r < t; r++) {
            const unsigned p = primes[c + t * j + r];
            const unsigned d = (p - b) / 2;
            const unsigned rd = b_recip - (rounded ? gpusieve_rounded_reciprocal(p) : gpusieve_int_reciprocal(p));
            if (d > 127 || rd > rd_max) printf("Bad compress: %d, %d, %d\n", (int)p, (int)d, (int)rd);
            words_at(pos + (size_t)GS_PACKED_ROW_BYTES * (r - 1))[j] = (rd << rd_shift) + (d << d_shift);
          }
        }
      }
      pos += (size_t)GS_PACKED_ROW_BYTES * (t - 1);
    }
    c += 256 * t;
  }
};

}  // namespace

size_t gpusieve_build_tables(int v, const unsigned *primes, unsigned char *pinfo, int *rowinfo) {
  const unsigned n = (unsigned)(v - 54) >> 8;
  table_writer tw{primes, pinfo, rowinfo, GS_PINFO_SPECIAL_BYTES, 0, GS_FIRST_PLAIN};

  while (tw.c < (unsigned)GS_FIRST_PLAIN + 256 * (n < 25 ? n : 25)) tw.plain_row();
  while (tw.c < (unsigned)GS_FIRST_PLAIN + 256 * (n < 26 ? n : 26)) {
    tw.leader_row(1, false);
    tw.c += 256;
  }
  if (n >= 27) tw.group((n < 48 ? n : 48) - 26, 1);
  if (n >= 49) tw.group((n < 317 ? n : 317) - 48, 2);
  if (n >= 318) tw.group(n - 317, 3);

  for (int i = primesNotSieved; i < v; i++) rowinfo[GS_ROWINFO_PAIRS + 2 * i] = (int)primes[i];
  return tw.pos;
}

void gpusieve_forget_state(void) {
  gpusieve_initialized = 0;
  last_exponent_initialized = 0;
}

void gpusieve_init(mystuff_t *mystuff) {
  if (gpusieve_initialized) return;
  gpusieve_initialized = 1;

  // Only a preference: a device that declines it works all the same, and the
  // refusal must not stay behind as the pending error of the first class.
  if (cudaDeviceSetCacheConfig(cudaFuncCachePreferShared) != cudaSuccess) cudaGetLastError();

  __checkCudaErrors(cudaMalloc((void **)&mystuff->d_sieve_bits, (size_t)(unsigned)mystuff->gpu_sieve_size / 8),
                    GS_SOURCE_NAME, GS_LINE_ALLOC_SIEVE_BITS);

  const int v = gpusieve_adjust_primes(mystuff->gpu_sieve_primes);
  mystuff->gpu_sieve_primes = v;
  const unsigned n = (unsigned)(v - 54) >> 8;
  primes_per_thread = n;

  unsigned *primes = (unsigned *)malloc(sizeof(unsigned) * (size_t)v);
  if (primes == NULL) {
    puts("error in malloc primes");
    exit(1);
  }
  tiny_soe((unsigned)v, primes);

  mystuff->gpu_sieve_min_exp = primes[v - 1] + 1;
  if (mystuff->verbosity > 0) {
    printf("  GPUSievePrimes (adjusted) %d\n", v);
    printf("  GPUsieve minimum exponent %u\n", mystuff->gpu_sieve_min_exp);
  }

  const size_t pinfo_used = gpusieve_pinfo_bytes(n);
  const size_t pinfo_alloc = 12 * (size_t)v > pinfo_used ? 12 * (size_t)v : pinfo_used;
  unsigned char *pinfo = (unsigned char *)calloc(pinfo_alloc, 1);
  if (pinfo == NULL) {
    puts("error in malloc pinfo");
    exit(1);
  }
  const size_t rowinfo_bytes = gpusieve_rowinfo_bytes(v);
  int *rowinfo = (int *)calloc(rowinfo_bytes, 1);
  if (rowinfo == NULL) {
    puts("error in malloc rowinfo");
    exit(1);
  }

  const size_t used = gpusieve_build_tables(v, primes, pinfo, rowinfo);

  __checkCudaErrors(cudaMalloc((void **)&mystuff->d_pinfo, used), GS_SOURCE_NAME, GS_LINE_ALLOC_PINFO);
  __checkCudaErrors(cudaMemcpy(mystuff->d_pinfo, pinfo, used, cudaMemcpyHostToDevice), GS_SOURCE_NAME,
                    GS_LINE_COPY_PINFO);
  __checkCudaErrors(cudaMalloc((void **)&mystuff->d_rowinfo, rowinfo_bytes), GS_SOURCE_NAME, GS_LINE_ALLOC_ROWINFO);
  __checkCudaErrors(cudaMemcpy(mystuff->d_rowinfo, rowinfo, rowinfo_bytes, cudaMemcpyHostToDevice), GS_SOURCE_NAME,
                    GS_LINE_COPY_ROWINFO);

  free(primes);
  free(pinfo);
  free(rowinfo);
}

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

__global__ void __launch_bounds__(256) CalcModularInverses(unsigned int exp, int *rowinfo) {
  TQ_KERNEL_BODY(calc_modular_inverses, exp, rowinfo);
}
TQ_REGISTER_KERNEL(CalcModularInverses, calc_modular_inverses)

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
  const unsigned long long k = ((unsigned long long)k_start.w1 << 32) | k_start.w0;
  const unsigned long long km = k % p;
  const unsigned long long x = 2ull * exp * km + 1;
  const unsigned long long xm = x % p;
  const unsigned bit = (unsigned)(((p - xm) * inv) % p);
  if (row < 0) {
    reinterpret_cast<unsigned short *>(pinfo)[i] = (unsigned short)bit;
  } else {
    unsigned *w = reinterpret_cast<unsigned *>(pinfo + rowinfo[GS_ROWINFO_OFFSET + row]) + t;
    *w = (*w & (unsigned)rowinfo[GS_ROWINFO_MASK + row]) + bit;
  }
}

__global__ void __launch_bounds__(256) CalcBitToClear(unsigned int exp, int96 k_start, int *rowinfo,
                                                      unsigned char *pinfo) {
  TQ_KERNEL_BODY(calc_bit_to_clear, exp, k_start, rowinfo, pinfo);
}
TQ_REGISTER_KERNEL(CalcBitToClear, calc_bit_to_clear)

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

// (f - s) mod p from an integer reciprocal, with one correction; exact for
// the special primes and the plain rows, and for the larger primes whenever
// the result lies inside a block.
__device__ __forceinline__ int gs_offset_int(int x, int recip, int p) {
  const int q = __mulhi(x, recip);
  int o = x - q * p;
  if (o - p >= 0) o -= p;
  return o;
}

// The same from a rounded reciprocal (groups 2 and 3), no correction: exact
// whenever the result lies inside a block, negative or beyond it otherwise.
__device__ __forceinline__ int gs_offset_rounded(int x, int recip, int p) {
  const int q = __mulhi(x, recip);
  return x - q * p;
}

// Marks bit pos of the block.  On the GPU the threads of a block run at the
// same time, so the mark is an atomic OR on the 32-bit word (bit j of byte
// j/8 is bit j%32 of word j/32); the CPU device runs a block's threads one
// after the other between barriers.
__device__ __forceinline__ void gs_mark(unsigned *locsieve, unsigned pos) {
#if defined(__CUDA_ARCH__)
  atomicOr(locsieve + (pos >> 5), 1u << (pos & 31));
#else
  reinterpret_cast<unsigned char *>(locsieve)[pos >> 3] |= (unsigned char)(1u << (pos & 7));
#endif
}

// As gs_mark, but leaves a bit that is already set alone.
__device__ __forceinline__ void gs_mark_if_clear(unsigned *locsieve, unsigned pos) {
#if defined(__CUDA_ARCH__)
  const unsigned bit = 1u << (pos & 31);
  if (!(*(volatile unsigned *)(locsieve + (pos >> 5)) & bit)) atomicOr(locsieve + (pos >> 5), bit);
#else
  unsigned char *byte = reinterpret_cast<unsigned char *>(locsieve) + (pos >> 3);
  const unsigned char bit = (unsigned char)(1u << (pos & 7));
  const unsigned char v = *byte;
  if (!(v & bit)) *byte = (unsigned char)(v | bit);
#endif
}

// Marks the single hit of a group prime, if it lies inside the block.
__device__ __forceinline__ void gs_mark_once(unsigned *locsieve, int o) {
  if ((unsigned)o <= 65535u) gs_mark(locsieve, (unsigned)o);
}

// A group's leader row: one hit at most; its prime and reciprocal become the
// thread's base for the first packed unit.
__device__ __forceinline__ void gs_leader(unsigned *locsieve, const unsigned char *&row, unsigned t, int block_start,
                                          bool rounded, int &base, int &base_recip) {
  const unsigned *lw = reinterpret_cast<const unsigned *>(row);
  base = (int)lw[512 + t];
  base_recip = (int)lw[256 + t];
  const int x = (int)lw[t] - block_start;
  gs_mark_once(locsieve, rounded ? gs_offset_rounded(x, base_recip, base) : gs_offset_int(x, base_recip, base));
  row += GS_LEADER_ROW_BYTES;
}

// One unit of packed rows, all decoded against the same base; the unit's last
// prime and reciprocal become the base of the next unit.
template <int UNIT, int D_SHIFT, int RD_SHIFT, bool ROUNDED>
__device__ __forceinline__ void gs_packed_unit(unsigned *locsieve, const unsigned char *&row, unsigned t,
                                               int block_start, int &base, int &base_recip) {
  int p = base, recip = base_recip;
  GS_UNROLL
  for (int k = 0; k < UNIT; k++) {
    const unsigned W = reinterpret_cast<const unsigned *>(row)[t];
    p = base + 2 * (int)((W >> D_SHIFT) & 0x7f);
    recip = base_recip - (int)(W >> RD_SHIFT);
    const int x = (int)(W & ((1u << D_SHIFT) - 1)) - block_start;
    gs_mark_once(locsieve, ROUNDED ? gs_offset_rounded(x, recip, p) : gs_offset_int(x, recip, p));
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
  __shared__ unsigned locsieve[block_size_in_bytes / 4];
  const unsigned t = th.tid();
  const unsigned n = primes_per_thread;
  const int block_start = (int)(th.bid() * (unsigned)block_size);

  // ---- special primes 13 … 251 on the thread's own 256 bits
  {
    const unsigned short *slot = reinterpret_cast<const unsigned short *>(pinfo);
    const int s = block_start + 256 * (int)t;
    unsigned w[8];
    GS_UNROLL
    for (int k = 0; k < 8; k++) w[k] = 0;
    for (int i = 0; i < 13; i++) {
      const int p = (int)gs_small_prime[i];
      int o = gs_offset_int((int)slot[primesNotSieved + i] - s, (int)gs_small_recip[i], p);
      const unsigned pattern = gs_small_pattern[i];
      const int step = (int)gs_small_step[i];
      GS_UNROLL
      for (int k = 0; k < 8; k++) {
        w[k] |= tq_shl32(pattern, (unsigned)o);
        o -= step;
        if (o < 0) o += p;
      }
    }
    for (int i = 0; i < 36; i++) {
      const int p = (int)gs_mid_prime[i];
      int o = gs_offset_int((int)slot[primesNotSieved + 13 + i] - s, (int)gs_mid_recip[i], p);
      GS_UNROLL
      for (int m = 0; m < 4; m++) {
        w[2 * m] |= tq_shl32(1u, (unsigned)o);
        w[2 * m + 1] |= tq_shl32(1u, (unsigned)(o - 32));
        o -= 64;
        if (o < 0) o += p;
      }
    }
    GS_UNROLL
    for (int k = 0; k < 8; k++) locsieve[8 * t + k] = w[k];
  }
  th.sync_block();

  const unsigned char *row = pinfo + GS_PINFO_SPECIAL_BYTES;
  unsigned r = 1;
  if (n >= 1) {
    // ---- row 0: every prime shared by eight threads
    const unsigned *rw = reinterpret_cast<const unsigned *>(row);
    for (unsigned pass = 0; pass < 8; pass++) {
      const unsigned j = 32 * pass + t / 8;
      const unsigned W = rw[j];
      const int p = (int)(W >> 16);
      const int o = gs_offset_int((int)(W & 0xffffu) - block_start, (int)rw[256 + j], p);
      const unsigned pos = (unsigned)o + (t & 7) * (unsigned)p;
      unsigned byte = pos >> 3;
      const unsigned bit = pos & 7;
      while (byte < (unsigned)block_size_in_bytes) {
        gs_mark_if_clear(locsieve, 8 * byte + bit);
        byte += (unsigned)p;
      }
    }
    row += GS_PLAIN_ROW_BYTES;

    // ---- rows 1 … 24, three at a time, one prime per thread
    for (; r < n && r < (unsigned)sieving64KCrossover; r += 3) {
      for (int k = 0; k < 3; k++) {
        const unsigned *pw = reinterpret_cast<const unsigned *>(row);
        const unsigned W = pw[t];
        const int p = (int)(W >> 16);
        const int o = gs_offset_int((int)(W & 0xffffu) - block_start, (int)pw[256 + t], p);
        for (unsigned pos = (unsigned)o; pos < (unsigned)block_size; pos += (unsigned)p) gs_mark_if_clear(locsieve, pos);
        row += GS_PLAIN_ROW_BYTES;
      }
    }
  }

  if (r < n) {
    // ---- crossover row: at most two hits per block
    const unsigned *lw = reinterpret_cast<const unsigned *>(row);
    const int p = (int)lw[512 + t];
    const int o = gs_offset_int((int)lw[t] - block_start, (int)lw[256 + t], p);
    if ((unsigned)o <= 65535u) {
      gs_mark(locsieve, (unsigned)o);
      if ((unsigned)(o + p) <= 65535u) gs_mark(locsieve, (unsigned)(o + p));
    }
    row += GS_LEADER_ROW_BYTES;
    int base, base_recip;

    // ---- group 1: leader, then packed rows in units of three
    gs_leader(locsieve, row, t, block_start, false, base, base_recip);
    r = 27;
    for (; r < n && r <= (unsigned)sieving128KCrossover; r += 3)
      gs_packed_unit<3, GS_G1_D_SHIFT, GS_G1_RD_SHIFT, false>(locsieve, row, t, block_start, base, base_recip);

    if (r < n) {
      // ---- group 2: leader, packed rows in units of four, rounded reciprocals
      gs_leader(locsieve, row, t, block_start, true, base, base_recip);
      r = 49;
      for (; r < n && r < (unsigned)sieving1MCrossover; r += 4)
        gs_packed_unit<4, GS_G2_D_SHIFT, GS_G2_RD_SHIFT, true>(locsieve, row, t, block_start, base, base_recip);

      if (r < n) {
        // ---- group 3: the same with the group-3 word layout
        gs_leader(locsieve, row, t, block_start, true, base, base_recip);
        r = 318;
        for (; r < n; r += 4)
          gs_packed_unit<4, GS_G3_D_SHIFT, GS_G3_RD_SHIFT, true>(locsieve, row, t, block_start, base, base_recip);
      }
    }
  }
  th.sync_block();

  // ---- write-out, inverted: a set bit of sieve_bits is a survivor
  unsigned *out = reinterpret_cast<unsigned *>(sieve_bits) + (size_t)2048 * th.bid();
  GS_UNROLL
  for (int j = 0; j < 8; j++) out[256 * j + t] = ~locsieve[256 * j + t];
}

__global__ void __launch_bounds__(256) SegSieve(unsigned char *sieve_bits, unsigned char *pinfo,
                                                unsigned int primes_per_thread) {
  TQ_KERNEL_BODY(seg_sieve, sieve_bits, pinfo, primes_per_thread);
}
TQ_REGISTER_KERNEL(SegSieve, seg_sieve)

// ============================================================ host launches

void gpusieve_init_exponent(mystuff_t *mystuff) {
  if (mystuff->exp == last_exponent_initialized) return;
  last_exponent_initialized = mystuff->exp;
  gpusieve_inverse_launches++;
  TQ_LAUNCH(CalcModularInverses, primes_per_thread + 1, threadsPerBlock, 0, 0, mystuff->exp, mystuff->d_rowinfo);
  cudaDeviceSynchronize();
}

void gpusieve_init_class(mystuff_t *mystuff, unsigned long long k_min) {
  int96 k_start;
  k_start.w0 = (unsigned)(k_min & 0xffffffffull);
  k_start.w1 = (unsigned)(k_min >> 32);
  k_start.w2 = 0;
  TQ_LAUNCH(CalcBitToClear, primes_per_thread + 1, threadsPerBlock, 0, 0, mystuff->exp, k_start, mystuff->d_rowinfo,
            mystuff->d_pinfo);
  cudaDeviceSynchronize();
}

void gpusieve(mystuff_t *mystuff, unsigned long long num_k_remaining) {
  const unsigned long long size = (unsigned long long)(unsigned)mystuff->gpu_sieve_size;
  const unsigned bits = (unsigned)(num_k_remaining <= size ? num_k_remaining : size);
  const unsigned blocks = (bits + (unsigned)block_size - 1) / (unsigned)block_size;
  TQ_LAUNCH_SYNC(SegSieve, blocks, threadsPerBlock, 0, 0, mystuff->d_sieve_bits, mystuff->d_pinfo, primes_per_thread);
  cudaDeviceSynchronize();
}
