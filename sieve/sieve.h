// torqix CPU sieve: turns the candidates of one class into tables of
// surviving k offsets (ktab).
//
// The driver sets it up once (sieve_init) and frees it at the end
// (sieve_free); the stage driver prepares each class (sieve_init_class) and
// the CPU-sieve launchers draw its tables (sieve_candidates).  The header
// also holds the constants, the module tables (read by the tests) and the
// small helpers.
//
// Bit i of a class stands for k = k_start + CLASS_COUNT·i, the candidate
// factor f = 2·exp·k + 1.  The class is sieved one segment of SIEVE_SIZE bits
// at a time; bit i of a bit array is bit i % 32 of 32-bit word i / 32.
#ifndef TORQIX_SIEVE_H
#define TORQIX_SIEVE_H

#include "include/torqix.h"

#define SIEVE_SIZE_LIMIT 32  // KiB of one segment at most
// 2·13·17·19·23: the largest multiple of 13·17·19·23 not above
// SIEVE_SIZE_LIMIT·8192 bits, so that one pre-sieved base segment serves
// every segment of a class
#define SIEVE_SIZE 193154
#define SIEVE_PRESIEVE_PERIOD (13 * 17 * 19 * 23)
static_assert(SIEVE_SIZE % SIEVE_PRESIEVE_PERIOD == 0 && SIEVE_SIZE <= SIEVE_SIZE_LIMIT * 8192 &&
                  SIEVE_SIZE + SIEVE_PRESIEVE_PERIOD > SIEVE_SIZE_LIMIT * 8192,
              "SIEVE_SIZE is the largest multiple of the base segment's period within SIEVE_SIZE_LIMIT");
#define SIEVE_SPLIT 250          // from this prime index on, sieve bit by bit
#define SIEVE_PRIMES_EXTRA 25    // spare primes beyond the usable ones
#define SIEVE_PRIMES_MAX 200000  // largest SievePrimes
#define SIEVE_PRIME_BASE_SIZE (SIEVE_PRIMES_MAX + SIEVE_PRIMES_EXTRA)
#define SIEVE_WORDS ((SIEVE_SIZE + 31) / 32)  // 32-bit words that hold the SIEVE_SIZE bits

// One-time set-up: the bit masks, the two segment buffers, prime_base and
// sieve_table.  Called once before the first class; ends the program when
// the segment buffers cannot be allocated.
void sieve_init(void);

// Frees the two segment buffers; no class may follow.
void sieve_free(void);

// Prepares the class whose first candidate is k_start for exponent exp
// (a prime >= 50000): the first sieve_limit sieving primes of exp, the first
// bit each clears, and the base segment.  sieve_limit is the SievePrimes of
// the class (2000 … SIEVE_PRIMES_MAX).
void sieve_init_class(unsigned int exp, unsigned long long int k_start, int sieve_limit);

// Fills ktab with the next ktab_size survivors of the class, as strictly
// increasing bit offsets from the resume bit (the bit after the previous
// table's last survivor, or bit 0 of the class); sieve_limit as given to
// sieve_init_class.
void sieve_candidates(int ktab_size, unsigned int *ktab, int sieve_limit);

// Module tables (valid after sieve_init; primes, k_init and last_sieve after
// sieve_init_class and the sieve_candidates calls of the class).
extern unsigned int mask0[32];  // ~(1 << i)
extern unsigned int mask1[32];  // 1 << i
extern unsigned int *sieve;       // working segment
extern unsigned int *sieve_base;  // segment pre-sieved by 13, 17, 19, 23
extern int prime_base[SIEVE_PRIME_BASE_SIZE];  // the first odd primes: 3, 5, 7, ...
extern int sieve_table[256][9];  // positions of the set bits of a byte, count at [8]
extern int primes[SIEVE_PRIMES_MAX];  // sieving primes of the current exponent
extern int k_init[SIEVE_PRIMES_MAX];  // per prime: next bit to clear
extern int last_sieve;  // resume bit in the current segment; SIEVE_SIZE: none

// The k with 0 <= k < p and a·k ≡ c (mod p), for a prime p, 0 < a < p,
// 0 <= c < p.
int sieve_euclid_modified(int a, int p, int c);

// A block for n bits in whole 32-bit words; NULL for n = 0.
unsigned int *sieve_malloc(unsigned int n);

// The allocator of the two segment buffers (malloc); tests replace it to
// see the failure path.  NULL restores malloc.
typedef void *(*sieve_alloc_t)(size_t bytes);
void sieve_set_allocator(sieve_alloc_t alloc);

#endif  // TORQIX_SIEVE_H
