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
constexpr int block_size_in_bytes = block_size / 8;  // the same in bytes
constexpr int threadsPerBlock = 256;        // threads of the GPU sieve kernels, primes per row
constexpr int primesNotSieved = 5;          // 2, 3, 5, 7, 11: excluded by the classes
constexpr int primesHandledWithSpecialCode = 49;  // 13 … 251, indices 5 … 53
constexpr int sieving64KCrossover = 25;     // row index of the crossover row
constexpr int sieving128KCrossover = 47;    // last row of group 1
constexpr int sieving1MCrossover = 317;     // first row of group 3

// A block's bits as 32-bit words; each thread owns GS_THREAD_WORDS of them
// for the special primes and writes as many out, one every threadsPerBlock
// words.
constexpr int GS_BLOCK_WORDS = block_size / 32;
constexpr int GS_THREAD_BITS = block_size / threadsPerBlock;
constexpr int GS_THREAD_WORDS = GS_THREAD_BITS / 32;
// the last bit of a block: an offset above it marks nothing in the block
constexpr unsigned GS_BLOCK_LAST_BIT = block_size - 1;

// first prime index of the rows: the primes before it are not sieved or
// handled by the special code
constexpr int GS_FIRST_PLAIN = primesNotSieved + primesHandledWithSpecialCode;

// The rows after the plain ones: the crossover row, then three groups, each
// a leader row followed by packed rows taken in units.  The segment sieve
// walks the plain rows after row 0 in units as well, and sieves the
// crossover row and the group-1 leader together.
constexpr int GS_PLAIN_UNIT = 3;
constexpr int GS_G1_LEADER = sieving64KCrossover + 1;
constexpr int GS_G2_LEADER = sieving128KCrossover + 1;
constexpr int GS_G3_LEADER = sieving1MCrossover;
constexpr int GS_G1_UNIT = 3;
constexpr int GS_G2_UNIT = 4;
constexpr int GS_G3_UNIT = 4;

// Row 0: each prime is shared by 2^GS_ROW0_SHARE_LOG2 threads, in as many
// passes of threadsPerBlock / GS_ROW0_SHARE primes.  A thread steps the
// byte index of its marks by p, GS_ROW0_SHARE·p bits: the share is the bits
// of a byte.
constexpr int GS_ROW0_SHARE_LOG2 = 3;
constexpr int GS_ROW0_SHARE = 1 << GS_ROW0_SHARE_LOG2;
static_assert(GS_ROW0_SHARE == 8, "row 0 marks step by p bytes");

// rowinfo layout: four arrays of row entries, then the prime/inverse pairs.
// The arrays have room for GS_ROWINFO_MAX_ROWS rows; the largest
// GPUSievePrimes (1075000) gives 4202.
constexpr int GS_ROWINFO_MAX_ROWS = 4224;
constexpr int GS_ROWINFO_OFFSET = 0;
constexpr int GS_ROWINFO_FIRST_INDEX = GS_ROWINFO_OFFSET + GS_ROWINFO_MAX_ROWS;
constexpr int GS_ROWINFO_STRIDE = GS_ROWINFO_FIRST_INDEX + GS_ROWINFO_MAX_ROWS;
constexpr int GS_ROWINFO_MASK = GS_ROWINFO_STRIDE + GS_ROWINFO_MAX_ROWS;
constexpr int GS_ROWINFO_PAIRS = GS_ROWINFO_MASK + GS_ROWINFO_MAX_ROWS;

// pinfo layout: the special-prime slots, then rows of planes of one word per
// thread (the first bit plane, then the reciprocals, then the primes).
constexpr int GS_PINFO_SPECIAL_BYTES = 1024;
constexpr int GS_PLANE_RECIP = threadsPerBlock;      // word offsets in a row
constexpr int GS_PLANE_PRIME = 2 * threadsPerBlock;
constexpr int GS_PACKED_ROW_BYTES = 4 * threadsPerBlock;
constexpr int GS_PLAIN_ROW_BYTES = 2 * GS_PACKED_ROW_BYTES;
constexpr int GS_LEADER_ROW_BYTES = 3 * GS_PACKED_ROW_BYTES;

// Plain rows: the prime in the high 16 bits of a word, its first bit (below
// the prime, below 2^16) in the low ones.
constexpr int GS_PLAIN_SHIFT = 16;
constexpr unsigned GS_PLAIN_MASK = ~((1u << GS_PLAIN_SHIFT) - 1u);

// Group layouts of the packed rows: the first bit below bit D_SHIFT (the
// group's primes lie below 2^18, 2^20, 2^24), the prime difference/2 in the
// GS_D_BITS above it, the reciprocal difference in the bits from RD_SHIFT on;
// the kept-bit mask covers the two differences.
constexpr int GS_D_BITS = 7;
constexpr int GS_G1_D_SHIFT = 18;
constexpr int GS_G2_D_SHIFT = 20;
constexpr int GS_G3_D_SHIFT = 24;
constexpr int GS_G1_RD_SHIFT = GS_G1_D_SHIFT + GS_D_BITS;
constexpr int GS_G2_RD_SHIFT = GS_G2_D_SHIFT + GS_D_BITS;
constexpr int GS_G3_RD_SHIFT = GS_G3_D_SHIFT + GS_D_BITS;
constexpr unsigned GS_G1_MASK = ~((1u << GS_G1_D_SHIFT) - 1u);
constexpr unsigned GS_G2_MASK = ~((1u << GS_G2_D_SHIFT) - 1u);
constexpr unsigned GS_G3_MASK = ~((1u << GS_G3_D_SHIFT) - 1u);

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
// carry the launch bounds).  Grid n + 1 blocks of threadsPerBlock threads;
// block 0 serves the special primes.  Plain kernels (TQ_LAUNCH).
__global__ void CalcModularInverses(unsigned int exp, int *rowinfo);
__global__ void CalcBitToClear(unsigned int exp, int96 k_start, int *rowinfo, unsigned char *pinfo);
// One block of threadsPerBlock threads per block_size bits; barriers inside
// (TQ_LAUNCH_SYNC).
__global__ void SegSieve(unsigned char *sieve_bits, unsigned char *pinfo, unsigned int primes_per_thread);

#endif  // TORQIX_GPUSIEVE_H
