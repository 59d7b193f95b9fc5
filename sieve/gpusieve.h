// torqix GPU sieve: packed prime tables, the per-exponent and per-chunk
// preparation kernels and the segment sieve that turns one chunk of a class
// into the bit array sieve_bits (bit i set: k_start + CLASS_COUNT·i survived).
//
// The driver sets the GPU sieve up once (gpusieve_init); the GPU-sieve
// launchers run it per class and chunk (gpusieve_init_exponent,
// gpusieve_init_class, gpusieve).  The header also holds the constants and
// table layout, the pure set-up helpers (used by the tests) and the kernels.
//
// pinfo (bytes): 0 … 1023 hold 512 16-bit slots, slot i (5 … 53) the first
// bit to clear of the special prime primes[i]; from byte 1024 the rows of 256
// primes, one per thread of a sieve block:
//   plain row (rows 0 … 24, 2048 bytes): word j = prime << 16 | first bit,
//     word 256 + j = integer reciprocal;
//   crossover row 25 and group leaders (3072 bytes): word j = first bit,
//     word 256 + j = reciprocal, word 512 + j = prime;
//   packed rows (1024 bytes): word j = the prime relative to a base prime of
//     the same thread (difference/2 and reciprocal difference in the high
//     bits, first bit in the low bits).
// rowinfo (32-bit words): per row its pinfo offset [R], first prime index
// [4224 + R], index stride [8448 + R], kept-bit mask [12672 + R]; then per
// prime index i >= 5 the pair primes[i], inverse of 9240·exp mod primes[i]
// at 16896 + 2i, 16896 + 2i + 1.
#ifndef TORQIX_GPUSIEVE_H
#define TORQIX_GPUSIEVE_H

#include <cstddef>

#include "include/torqix.h"

// ----------------------------------------------------------------- constants
constexpr int block_size = 65536;           // bits sieved per SegSieve block
constexpr int block_size_in_bytes = 8192;   // the same in bytes
constexpr int threadsPerBlock = 256;        // threads of the GPU sieve kernels, primes per row
constexpr int primesNotSieved = 5;          // 2, 3, 5, 7, 11: excluded by the classes
constexpr int primesHandledWithSpecialCode = 49;  // 13 … 251, indices 5 … 53
constexpr int sieving64KCrossover = 25;     // row index of the crossover row
constexpr int sieving128KCrossover = 47;    // last row of group 1
constexpr int sieving1MCrossover = 317;     // first row of group 3

// rowinfo layout
constexpr int GS_ROWINFO_MAX_ROWS = 4224;
constexpr int GS_ROWINFO_OFFSET = 0;
constexpr int GS_ROWINFO_FIRST_INDEX = 4224;
constexpr int GS_ROWINFO_STRIDE = 8448;
constexpr int GS_ROWINFO_MASK = 12672;
constexpr int GS_ROWINFO_PAIRS = 16896;

// pinfo layout
constexpr int GS_PINFO_SPECIAL_BYTES = 1024;
constexpr int GS_PLAIN_ROW_BYTES = 2048;
constexpr int GS_LEADER_ROW_BYTES = 3072;
constexpr int GS_PACKED_ROW_BYTES = 1024;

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

// first prime index of the plain rows
constexpr int GS_FIRST_PLAIN = 54;

// Rows of the GPU sieve (set by gpusieve_init): GPUSievePrimes = 54 + 256·n.
extern unsigned primes_per_thread;

// ----------------------------------------------------------- host operations
// Once per run, before the first class: adjusts gpu_sieve_primes to the row
// layout, sets gpu_sieve_min_exp, builds and uploads pinfo and rowinfo and
// allocates d_sieve_bits; reports the adjusted values at verbosity > 0.
// Later calls return at once.  A failed allocation or upload ends the
// program.
void gpusieve_init(mystuff_t *mystuff);

// The inverses of mystuff->exp in d_rowinfo (CalcModularInverses), launched
// only when the exponent differs from the last one's.
void gpusieve_init_exponent(mystuff_t *mystuff);

// The first bits to clear of the chunk whose first candidate is k_min
// (CalcBitToClear), after gpusieve_init_exponent for the same exponent.
void gpusieve_init_class(mystuff_t *mystuff, unsigned long long k_min);

// Sieves the chunk prepared by gpusieve_init_class into d_sieve_bits
// (SegSieve): whole blocks covering num_k_remaining bits, at most
// gpu_sieve_size.
void gpusieve(mystuff_t *mystuff, unsigned long long num_k_remaining);

// Each waits for the device before it returns; none checks the launch, which
// the stage driver's error check after the class sees.

// ------------------------------------------------------- pure set-up helpers
// The first `count` primes, 2 first (count >= 54).
void tiny_soe(unsigned count, unsigned *primes);

// 1 when n rows form a layout the segment sieve can walk.
int gpusieve_rows_accepted(unsigned n);

// GPUSievePrimes fitted to the row layout: 54 + 256·n with n accepted, the
// value rounded down to that form first and then raised until n is accepted.
int gpusieve_adjust_primes(int gpu_sieve_primes);

// Bytes of pinfo for n rows.
size_t gpusieve_pinfo_bytes(unsigned n);

// Bytes of rowinfo for v sieving primes.
size_t gpusieve_rowinfo_bytes(int v);

// Fills the host tables for v = 54 + 256·n primes (primes[0 … v-1]): the rows
// of pinfo from byte 1024 on and rowinfo's row entries and prime words.
// pinfo must hold gpusieve_pinfo_bytes(n) bytes, rowinfo
// gpusieve_rowinfo_bytes(v) bytes.  Returns the used size of pinfo.
size_t gpusieve_build_tables(int v, const unsigned *primes, unsigned char *pinfo, int *rowinfo);

// The integer reciprocal floor((2^32 - 1) / p) + 1 and the rounded reciprocal
// floor(2^32 / p - 0.5) of a sieving prime.
unsigned gpusieve_int_reciprocal(unsigned p);
unsigned gpusieve_rounded_reciprocal(unsigned p);

// Forgets the run-once flag of gpusieve_init and the exponent whose inverses
// the device holds, so that a test can set the GPU sieve up anew (the device
// memory is the caller's business).
void gpusieve_forget_state(void);

// Number of CalcModularInverses launches so far (for tests).
extern int gpusieve_inverse_launches;

// ------------------------------------------------------------------- kernels
// Built for at most threadsPerBlock threads per block (their definitions
// carry the launch bounds).  Grid n + 1 blocks of 256 threads;
// block 0 serves the special primes.  Plain kernels (TQ_LAUNCH).
__global__ void CalcModularInverses(unsigned int exp, int *rowinfo);
__global__ void CalcBitToClear(unsigned int exp, int96 k_start, int *rowinfo, unsigned char *pinfo);
// One block of 256 threads per 65536 bits; barriers inside
// (TQ_LAUNCH_SYNC).
__global__ void SegSieve(unsigned char *sieve_bits, unsigned char *pinfo, unsigned int primes_per_thread);

#endif  // TORQIX_GPUSIEVE_H
