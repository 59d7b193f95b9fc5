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
  // flag j stands for 2j + 1: the odd numbers below 2·nflags
  const size_t sieve_limit = (size_t)floor(sqrt(2.0 * (double)nflags));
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

namespace {

// The rows of v = GS_FIRST_PLAIN + threadsPerBlock·n sieving primes.
unsigned rows_of(int v) { return (unsigned)(v - GS_FIRST_PLAIN) / threadsPerBlock; }

unsigned at_most(unsigned n, unsigned limit) { return n < limit ? n : limit; }

// The three groups of packed rows: the leader row, the row after the group,
// the rows of a packed unit, the packed word layout and the reciprocals.
struct group_layout {
  unsigned leader, end, unit, d_shift, rd_shift, mask;
  bool rounded;
};
constexpr group_layout groups[3] = {
    {GS_G1_LEADER, GS_G2_LEADER, GS_G1_UNIT, GS_G1_D_SHIFT, GS_G1_RD_SHIFT, GS_G1_MASK, false},
    {GS_G2_LEADER, GS_G3_LEADER, GS_G2_UNIT, GS_G2_D_SHIFT, GS_G2_RD_SHIFT, GS_G2_MASK, true},
    {GS_G3_LEADER, ~0u, GS_G3_UNIT, GS_G3_D_SHIFT, GS_G3_RD_SHIFT, GS_G3_MASK, true},
};

// The rows of group g among n rows, its leader included (0: none).
unsigned group_rows(unsigned n, const group_layout &g) { return n > g.leader ? at_most(n, g.end) - g.leader : 0; }

unsigned reciprocal(unsigned p, bool rounded) {
  return rounded ? gpusieve_rounded_reciprocal(p) : gpusieve_int_reciprocal(p);
}

}  // namespace

int gpusieve_rows_accepted(unsigned n) {
  // the plain rows after row 0 in whole units
  if (n > 1 && (at_most(n, sieving64KCrossover) - 1) % GS_PLAIN_UNIT != 0) return 0;
  // the crossover row only with the group-1 leader
  if (n == (unsigned)GS_G1_LEADER) return 0;
  // each group: its leader and whole units of packed rows
  for (const group_layout &g : groups) {
    const unsigned t = group_rows(n, g);
    if (t > 0 && (t - 1) % g.unit != 0) return 0;
  }
  return 1;
}

int gpusieve_adjust_primes(int v) {
  if (v >= GS_FIRST_PLAIN)
    v = GS_FIRST_PLAIN + threadsPerBlock * ((v - GS_FIRST_PLAIN) / threadsPerBlock);
  else
    v = GS_FIRST_PLAIN;
  while (!gpusieve_rows_accepted(rows_of(v))) v += threadsPerBlock;
  return v;
}

size_t gpusieve_pinfo_bytes(unsigned n) {
  size_t bytes = GS_PINFO_SPECIAL_BYTES + (size_t)GS_PLAIN_ROW_BYTES * at_most(n, sieving64KCrossover);
  if (n > (unsigned)sieving64KCrossover) bytes += GS_LEADER_ROW_BYTES;
  for (const group_layout &g : groups) {
    const unsigned t = group_rows(n, g);
    if (t > 0) bytes += GS_LEADER_ROW_BYTES + (size_t)GS_PACKED_ROW_BYTES * (t - 1);
  }
  return bytes;
}

size_t gpusieve_rowinfo_bytes(int v) { return sizeof(int) * (GS_ROWINFO_PAIRS + 2 * (size_t)v); }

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
    for (unsigned j = 0; j < (unsigned)threadsPerBlock; j++) {
      const unsigned p = primes[c + j];
      w[j] = p << GS_PLAIN_SHIFT;
      w[GS_PLANE_RECIP + j] = gpusieve_int_reciprocal(p);
    }
    pos += GS_PLAIN_ROW_BYTES;
    c += threadsPerBlock;
  }

  // Crossover row (stride 1) or a group's leader (stride t).
  void leader_row(unsigned stride, bool rounded) {
    record_row(pos, c, stride, 0);
    unsigned *w = words_at(pos);
    for (unsigned j = 0; j < (unsigned)threadsPerBlock; j++) {
      const unsigned p = primes[c + stride * j];
      w[j] = 0;
      w[GS_PLANE_RECIP + j] = reciprocal(p, rounded);
      w[GS_PLANE_PRIME + j] = p;
    }
    pos += GS_LEADER_ROW_BYTES;
  }

  // A group of t rows: its leader and t - 1 packed rows in units.
  void group(unsigned t, const group_layout &g) {
    const unsigned d_max = (1u << GS_D_BITS) - 1u;
    const unsigned rd_max = (1u << (32 - g.rd_shift)) - 1u;

    leader_row(t, g.rounded);
    for (unsigned r = 1; r < t; r++) record_row(pos + (size_t)GS_PACKED_ROW_BYTES * (r - 1), c + r, t, g.mask);
    for (unsigned r0 = 1; r0 < t; r0 += g.unit) {
      for (unsigned j = 0; j < (unsigned)threadsPerBlock; j++) {
        const unsigned b = primes[c + t * j + r0 - 1];
        const unsigned b_recip = reciprocal(b, g.rounded);
        for (unsigned r = r0; r < r0 + g.unit && r < t; r++) {
          const unsigned p = primes[c + t * j + r];
          const unsigned d = (p - b) / 2;
          const unsigned rd = b_recip - reciprocal(p, g.rounded);
          if (d > d_max || rd > rd_max) printf("Bad compress: %d, %d, %d\n", (int)p, (int)d, (int)rd);
          words_at(pos + (size_t)GS_PACKED_ROW_BYTES * (r - 1))[j] = (rd << g.rd_shift) + (d << g.d_shift);
        }
      }
    }
    pos += (size_t)GS_PACKED_ROW_BYTES * (t - 1);
    c += threadsPerBlock * t;
  }
};

}  // namespace

size_t gpusieve_build_tables(int v, const unsigned *primes, unsigned char *pinfo, int *rowinfo) {
  const unsigned n = rows_of(v);
  table_writer tw{primes, pinfo, rowinfo, GS_PINFO_SPECIAL_BYTES, 0, GS_FIRST_PLAIN};

  for (unsigned r = 0; r < at_most(n, sieving64KCrossover); r++) tw.plain_row();
  if (n > (unsigned)sieving64KCrossover) {
    tw.leader_row(1, false);  // the crossover row
    tw.c += threadsPerBlock;
  }
  for (const group_layout &g : groups) {
    const unsigned t = group_rows(n, g);
    if (t > 0) tw.group(t, g);
  }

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
  const unsigned n = rows_of(v);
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

  unsigned char *pinfo = (unsigned char *)calloc(gpusieve_pinfo_bytes(n), 1);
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

__global__ void __launch_bounds__(threadsPerBlock) CalcModularInverses(unsigned int exp, int *rowinfo) {
  TQ_KERNEL_BODY(calc_modular_inverses, exp, rowinfo);
}
TQ_REGISTER_KERNEL(CalcModularInverses, calc_modular_inverses)

__global__ void __launch_bounds__(threadsPerBlock) CalcBitToClear(unsigned int exp, int96 k_start, int *rowinfo,
                                                                  unsigned char *pinfo) {
  TQ_KERNEL_BODY(calc_bit_to_clear, exp, k_start, rowinfo, pinfo);
}
TQ_REGISTER_KERNEL(CalcBitToClear, calc_bit_to_clear)

__global__ void __launch_bounds__(threadsPerBlock) SegSieve(unsigned char *sieve_bits, unsigned char *pinfo,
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
