// torqix trial-factoring kernels: what the class launchers see of them.
//
// Six kernels test candidate factors f = 2·k·exp + 1 for |b|^exp ≡ ±1 (mod f):
//   torqix_95, torqix_75, torqix_64           fed by the CPU sieve's ktab
//   torqix_95_gs, torqix_75_gs, torqix_64_gs  fed by the GPU sieve's bit array
// for factors below 2^95, 2^75 and 2^64.  They come from one device source
// (kernels/tf_96bit.inc.cu) built once per width.
//
// Launching:
//   CPU-sieve kernels: TQ_LAUNCH(torqix_95, threads_per_grid / THREADS_PER_BLOCK,
//       THREADS_PER_BLOCK, 0, stream, exp, base, k_start, d_ktab, tail_bits,
//       prefix_power, d_RES);
//   GPU-sieve kernels (block barriers inside): TQ_LAUNCH_SYNC(torqix_95_gs,
//       blocks, THREADS_PER_BLOCK, shared_mem_required, 0, exp, base, k_start,
//       d_sieve_bits, process_bits, tail_bits, prefix_power, d_RES);
//   with shared_mem_required at least tf_gs_min_shared_bytes(process_bits).
//
// Each class launcher calls exponent_split_95/75/64 once per class and passes
// tail_bits and prefix_power unchanged to every launch of that class.
#ifndef TF_KERNELS_H
#define TF_KERNELS_H

#include "torqix.h"

// ------------------------------------------------ exponent split (host side)
// Caps of the exponent prefix by width.
#define TF_PREFIX_CAP_95 20
#define TF_PREFIX_CAP_75 16
#define TF_PREFIX_CAP_64 16

// r = a·b modulo 2^192 (all six words).
void mul96(int192 *r, unsigned int a, int192 b);
// w0…w4 of r = a·(b mod 2^160) modulo 2^160; r->w5 is left untouched.
void mul75(int192 *r, unsigned int a, int192 b);
void mul64(int192 *r, unsigned int a, int192 b);

typedef void (*prefix_product_t)(int192 *r, unsigned int a, int192 b);

// Magnitude of a base as an unsigned 32-bit number (2147483648 for INT_MIN).
unsigned int base_magnitude(int base);

// Splits exp into a prefix exp >> tail_bits, whose power |base|^prefix is
// computed here with `product`, and the tail_bits low bits left for the
// kernel.  prefix_cap and product come from the launcher's width.
void exponent_split(unsigned int exp, int base, int bit_min, int prefix_cap, prefix_product_t product,
                    int *tail_bits, int192 *prefix_power);

// The split of each width (cap 20 with mul96, 16 with mul75, 16 with mul64).
void exponent_split_95(unsigned int exp, int base, int bit_min, int *tail_bits, int192 *prefix_power);
void exponent_split_75(unsigned int exp, int base, int bit_min, int *tail_bits, int192 *prefix_power);
void exponent_split_64(unsigned int exp, int base, int bit_min, int *tail_bits, int192 *prefix_power);

// ------------------------------------------------------------------ kernels
// The kernels are built for at most THREADS_PER_BLOCK threads per block and
// 128 registers per thread (their definitions carry the launch bounds).

// One thread per ktab entry: k = k_start + CLASS_COUNT·ktab[i].
__global__ void torqix_95(unsigned int exp, int base, int96 k_start, unsigned int *ktab,
                          int tail_bits, int192 prefix_power, unsigned int *RES);
__global__ void torqix_75(unsigned int exp, int base, int96 k_start, unsigned int *ktab,
                          int tail_bits, int192 prefix_power, unsigned int *RES);
__global__ void torqix_64(unsigned int exp, int base, int96 k_start, unsigned int *ktab,
                          int tail_bits, int192 prefix_power, unsigned int *RES);

// One block of THREADS_PER_BLOCK threads per process_bits bits of sieve_bits;
// bit i stands for k = k_start + CLASS_COUNT·i.
__global__ void torqix_95_gs(unsigned int exp, int base, int96 k_start, unsigned int *sieve_bits,
                             unsigned int process_bits, int tail_bits, int192 prefix_power,
                             unsigned int *RES);
__global__ void torqix_75_gs(unsigned int exp, int base, int96 k_start, unsigned int *sieve_bits,
                             unsigned int process_bits, int tail_bits, int192 prefix_power,
                             unsigned int *RES);
__global__ void torqix_64_gs(unsigned int exp, int base, int96 k_start, unsigned int *sieve_bits,
                             unsigned int process_bits, int tail_bits, int192 prefix_power,
                             unsigned int *RES);

// The GPU-sieve kernels keep their survivor list (16-bit entries) in the
// dynamic shared memory and rely on at least this many bytes of it, the
// smallest amount the launcher's percentage table gives (22 %).  A block with
// more survivors than fit is worked through in several rounds.
#define TF_GS_MIN_SHARED_PCT 22
__host__ __device__ __forceinline__ unsigned int tf_gs_min_shared_bytes(unsigned int process_bits) {
  return static_cast<unsigned int>((static_cast<unsigned long long>(process_bits) * 4u * TF_GS_MIN_SHARED_PCT) / 100u);
}

#endif  // TF_KERNELS_H
