// torqix GPU sieve: set-up of the packed prime tables, the inverse and
// start-bit kernels, the segment sieve kernel and their host launches.
#include "sieve/gpusieve.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// ======================================================= device code
#include "sieve/gpusieve_kernels.inc.cu"

__global__ void __launch_bounds__(256) CalcModularInverses(unsigned int exp, int *rowinfo) {
  TQ_KERNEL_BODY(calc_modular_inverses, exp, rowinfo);
}
TQ_REGISTER_KERNEL(CalcModularInverses, calc_modular_inverses)

__global__ void __launch_bounds__(256) CalcBitToClear(unsigned int exp, int96 k_start, int *rowinfo,
                                                      unsigned char *pinfo) {
  TQ_KERNEL_BODY(calc_bit_to_clear, exp, k_start, rowinfo, pinfo);
}
TQ_REGISTER_KERNEL(CalcBitToClear, calc_bit_to_clear)

__global__ void __launch_bounds__(256) SegSieve(unsigned char *sieve_bits, unsigned char *pinfo,
                                                unsigned int primes_per_thread) {
  TQ_KERNEL_BODY(seg_sieve, sieve_bits, pinfo, primes_per_thread);
}
TQ_REGISTER_KERNEL(SegSieve, seg_sieve)

// the lane forms of the three kernels (sieve/gpusieve.lanes.cpp)
TQ_REGISTER_LANES(gpusieve_register_lanes)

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
