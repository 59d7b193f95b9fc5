// torqix CPU sieve: one-time set-up, class preparation and candidate tables.
//
// The sieve serves one class at a time for the whole process; all of its
// state lives in the module tables below.  It runs on the host thread while
// the device works on earlier tables, so the per-segment loops are kept
// lean: the four primes 13, 17, 19 and 23 come from a pre-sieved base
// segment, small primes are cleared word by word with one fixed mask per
// pass, large primes bit by bit, and the survivors are read out a byte at a
// time through sieve_table.
#include "sieve/sieve.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

unsigned int mask0[32];
unsigned int mask1[32];
unsigned int *sieve = NULL;
unsigned int *sieve_base = NULL;
int prime_base[SIEVE_PRIME_BASE_SIZE];
int sieve_table[256][9];
int primes[SIEVE_PRIMES_MAX];
int k_init[SIEVE_PRIMES_MAX];
int last_sieve = SIEVE_SIZE;

namespace {

const int kSegmentBytes = (SIEVE_SIZE + 7) / 8;  // bytes that hold bits 0 … SIEVE_SIZE − 1
const int kBufferBytes = SIEVE_WORDS * 4;
const int kFullWords = SIEVE_SIZE / 32;  // words wholly inside a segment

// Indices of primes: 3, 5, 7 and 11 (primes[0 … 3]) are never sieved, the
// class selection drops the classes they divide; 13, 17, 19 and 23
// (primes[4 … 7]) come from the base segment, whose period they make.
const int kFirstSieved = 4;
const int kFirstSegmentPrime = 8;

sieve_alloc_t sieve_alloc = NULL;

// Per-exponent cache of the class preparation.  For a sieving prime p the
// first bit to clear is k0 − k_start·inv_cc (mod p), where k0 solves
// 2·exp·CLASS_COUNT·k0 ≡ −1 and inv_cc is the inverse of CLASS_COUNT; both
// depend only on the exponent and the prime, so a new class of the same
// exponent needs no inversions.
unsigned int cached_exp = 0;
int cached_limit = 0;
std::vector<int> cached_k0;
std::vector<int> cached_inv_cc;
// The inverse of CLASS_COUNT modulo prime_base[i] (0: not computed yet),
// the same for every exponent, and the prime_base index of each prime of
// the current exponent.
std::vector<int> base_inv_cc;
int base_index[SIEVE_PRIMES_MAX];

// Fills prime_base with the first SIEVE_PRIME_BASE_SIZE odd primes (a sieve
// of Eratosthenes over the odd numbers; the table is the same as trial
// division gives).
void fill_prime_base() {
  // the 200025th odd prime is 2750479 (sieved range with a little room)
  const unsigned int limit = 2760000;
  std::vector<unsigned char> composite(limit / 2 + 1, 0);  // index i: number 2i + 1
  for (unsigned int i = 1; (2 * i + 1) * (2 * i + 1) <= limit; i++) {
    if (composite[i]) continue;
    const unsigned int p = 2 * i + 1;
    for (unsigned int m = p * p; m <= limit; m += 2 * p) composite[m / 2] = 1;
  }
  int n = 0;
  for (unsigned int i = 1; i <= limit / 2 && n < SIEVE_PRIME_BASE_SIZE; i++)
    if (!composite[i]) prime_base[n++] = (int)(2 * i + 1);
  if (n < SIEVE_PRIME_BASE_SIZE) {
    printf("ERROR: the table of sieving primes could not be filled\n");
    exit(1);
  }
}

// Chooses the sieving primes of exp: every prime of prime_base in order,
// except exp itself and every prime q ≡ 1 (mod 2·exp).  Each prime factor of
// R[b]exp is exp or such a q, whatever the base, so no divisor of the number
// is ever sieved out.
void choose_primes(unsigned int exp, int sieve_limit) {
  const unsigned long long two_exp = 2ULL * exp;
  int n = 0;
  for (int i = 0; i < SIEVE_PRIME_BASE_SIZE && n < sieve_limit; i++) {
    const unsigned long long q = (unsigned long long)prime_base[i];
    if (q == exp || (q > two_exp && q % two_exp == 1)) continue;
    base_index[n] = i;
    primes[n++] = prime_base[i];
  }
  if (n < sieve_limit) {
    printf("ERROR: SIEVE_PRIMES_EXTRA is too small, contact the author!\n");
    exit(1);
  }
}

void report_k_init_failure(int j, unsigned int exp, unsigned long long k_start, int k, int p, long long check) {
  const unsigned long long up = (unsigned long long)p;
  const int ii = (int)(2ULL * (k_start % up) * (exp % up) % up);
  const int jj = (int)(2ULL * ((unsigned long long)CLASS_COUNT % up) * (exp % up) % up);
  printf("calculation of k_init[%d] failed!\n", j);
  printf("  k_start= %llu\n", k_start);
  printf("  exp= %u\n", exp);
  printf("  ii= %d\n", ii);
  printf("  jj= %d\n", jj);
  printf("  k= %d\n", k);
  printf("  p= %d\n", p);
  printf("  check= %lld\n", check);
}

// Clears the bits k, k + p, … below SIEVE_SIZE with 32 passes of one fixed
// mask each, every pass stepping p words.  A pass at bit position 0 or 1
// reaches into the last word, which holds the segment's last two bits.
inline void sieve_word_stride(unsigned int *s, int k, int p) {
  for (int m = 0; m < 32; m++) {
    const int b = k + m * p;
    if (b >= SIEVE_SIZE) break;
    const unsigned int msk = mask0[b & 31];
    const int end = (b & 31) < (SIEVE_SIZE & 31) ? SIEVE_WORDS : kFullWords;
    for (int w = b >> 5; w < end; w += p) s[w] &= msk;
  }
}

}  // namespace

// ---------------------------------------------------------------- set-up
unsigned int *sieve_malloc(unsigned int n) {
  if (n == 0) return NULL;
  return (unsigned int *)malloc(((size_t)(n - 1) / 32 + 1) * sizeof(unsigned int));
}

void sieve_set_allocator(sieve_alloc_t alloc) { sieve_alloc = alloc; }

void sieve_init(void) {
  for (int i = 0; i < 32; i++) {
    mask1[i] = 1u << i;
    mask0[i] = ~(1u << i);
  }

  if (sieve == NULL || sieve_base == NULL) {
    sieve_alloc_t alloc = sieve_alloc != NULL ? sieve_alloc : malloc;
    free(sieve);
    free(sieve_base);
    sieve = (unsigned int *)alloc(kBufferBytes);
    sieve_base = (unsigned int *)alloc(kBufferBytes);
    if (sieve == NULL || sieve_base == NULL) {
      printf("ERROR: could not allocate the CPU sieve's segment buffers (2 x %d bytes)\n", kBufferBytes);
      exit(1);
    }
    // the spare bits of the last word are never used, but are read along
    // with the segment's last two bits
    memset(sieve, 0, kBufferBytes);
    memset(sieve_base, 0, kBufferBytes);
  }

  fill_prime_base();

  for (int b = 0; b < 256; b++) {
    int c = 0;
    for (int i = 0; i < 9; i++) sieve_table[b][i] = 0;
    for (int pos = 0; pos < 8; pos++)
      if (b & (1 << pos)) sieve_table[b][c++] = pos;
    sieve_table[b][8] = c;
  }

  cached_exp = 0;
  cached_limit = 0;
}

void sieve_free(void) {
  free(sieve);
  free(sieve_base);
  sieve = NULL;
  sieve_base = NULL;
  cached_exp = 0;
  cached_limit = 0;
  std::vector<int>().swap(cached_k0);
  std::vector<int>().swap(cached_inv_cc);
  std::vector<int>().swap(base_inv_cc);
}

// ------------------------------------------------------ class preparation
int sieve_euclid_modified(int a, int p, int c) {
  if (c == 0) return 0;
  if (a == 1) return c;
  // the inverse of a by the extended Euclidean algorithm: the remainders
  // stay below p (32-bit divisions), the coefficients within ±p
  unsigned int r_prev = (unsigned int)p, r = (unsigned int)a;
  long long s_prev = 0, s = 1;
  while (r > 1) {
    const unsigned int q = r_prev / r;
    const unsigned int r_next = r_prev - q * r;
    const long long s_next = s_prev - (long long)q * s;
    r_prev = r;
    r = r_next;
    s_prev = s;
    s = s_next;
  }
  long long inv = s % p;
  if (inv < 0) inv += p;
  return (int)((unsigned long long)inv * (unsigned int)c % (unsigned int)p);
}

void sieve_init_class(unsigned int exp, unsigned long long k_start, int sieve_limit) {
  // The primes of a smaller limit are the first ones of a larger limit, so
  // the cache of an exponent only ever grows.
  if (exp != cached_exp) {
    cached_exp = exp;
    cached_limit = 0;
  }
  if (sieve_limit > cached_limit) {
    choose_primes(exp, sieve_limit);
    base_inv_cc.resize(SIEVE_PRIME_BASE_SIZE, 0);
    cached_k0.resize(sieve_limit, 0);
    cached_inv_cc.resize(sieve_limit, 0);
    for (int j = cached_limit > kFirstSieved ? cached_limit : kFirstSieved; j < sieve_limit; j++) {
      const int p = primes[j];
      const unsigned long long up = (unsigned long long)p;
      const int jj = (int)(2ULL * ((unsigned long long)CLASS_COUNT % up) * (exp % up) % up);
      cached_k0[j] = sieve_euclid_modified(jj, p, p - 1);
      int &inv_cc = base_inv_cc[base_index[j]];
      if (inv_cc == 0) inv_cc = sieve_euclid_modified((int)(CLASS_COUNT % p), p, 1);
      cached_inv_cc[j] = inv_cc;
    }
    cached_limit = sieve_limit;
  }

  for (int j = kFirstSieved; j < sieve_limit; j++) {
    const int p = primes[j];
    const unsigned long long up = (unsigned long long)p;
    const unsigned long long ks = k_start % up;
    const unsigned long long shift = ks * (unsigned long long)cached_inv_cc[j] % up;
    unsigned long long k = (unsigned long long)cached_k0[j] + up - shift;
    if (k >= up) k -= up;
    k_init[j] = (int)k;
    // self-check: 2·exp·(k_start + CLASS_COUNT·k) ≡ −1 (mod p)
    const unsigned long long check = 2ULL * ((ks + (unsigned long long)CLASS_COUNT * k) % up) * exp % up;
    if (check != up - 1) report_k_init_failure(j, exp, k_start, (int)k, p, (long long)check);
  }

  // base segment: every bit set, then the multiples of 13, 17, 19 and 23
  memset(sieve_base, 0xff, kBufferBytes);
  for (int j = kFirstSieved; j < kFirstSegmentPrime; j++)
    for (int b = k_init[j]; b < SIEVE_SIZE; b += primes[j]) sieve_base[b >> 5] &= mask0[b & 31];

  last_sieve = SIEVE_SIZE;
}

// ------------------------------------------------------ candidate tables
namespace {

// Sieves the next segment of the class into `sieve`.
void sieve_segment(int sieve_limit) {
  memcpy(sieve, sieve_base, kSegmentBytes);
  unsigned int *const s = sieve;

  int j = kFirstSegmentPrime;
  for (; j < SIEVE_SPLIT; j++) {
    const int p = primes[j];
    sieve_word_stride(s, k_init[j], p);
    int k = (k_init[j] - SIEVE_SIZE) % p;
    if (k < 0) k += p;
    k_init[j] = k;
  }

  // primes up to SIEVE_SIZE hit a segment at least once: plain loop
  for (; j < sieve_limit && primes[j] <= SIEVE_SIZE; j++) {
    const int p = primes[j];
    int b = k_init[j];
    for (; b < SIEVE_SIZE; b += p) s[b >> 5] &= mask0[b & 31];
    k_init[j] = b - SIEVE_SIZE;
  }

  // larger primes hit a segment at most once.  Without a hit the clear goes
  // to bit SIEVE_SIZE, one of the spare bits of the last word that are never
  // read, so the loop has no branch.
  int *const ki = k_init;
  const int *const pr = primes;
  for (; j < sieve_limit; j++) {
    const int b = ki[j];
    const bool hit = b < SIEVE_SIZE;
    const int target = hit ? b : SIEVE_SIZE;
    s[target >> 5] &= mask0[target & 31];
    ki[j] = b - SIEVE_SIZE + (hit ? pr[j] : 0);
  }
}

}  // namespace

void sieve_candidates(int ktab_size, unsigned int *ktab, int sieve_limit) {
  int g = 0;
  int c;
  int h;  // offset of bit 0 of the current segment
  if (last_sieve < SIEVE_SIZE) {
    c = last_sieve;
    h = -last_sieve;
  } else {
    h = 0;
    sieve_segment(sieve_limit);
    c = 0;
  }

  const unsigned int *const s = sieve;
  for (;;) {
    // bit by bit up to a word boundary
    for (; c < SIEVE_SIZE && (c & 31) != 0; c++) {
      if (s[c >> 5] & mask1[c & 31]) {
        ktab[g++] = (unsigned int)(c + h);
        if (g == ktab_size) {
          last_sieve = c + 1;
          return;
        }
      }
    }
    // whole words, a byte at a time, while the table has room for a whole
    // word of survivors; the writes past g are scratch that later bytes or
    // bits overwrite
    while (g < ktab_size - 33 && (c >> 5) < kFullWords) {
      const unsigned int w = s[c >> 5];
      for (int byte = 0; byte < 4; byte++) {
        const int *t = sieve_table[(w >> (8 * byte)) & 0xff];
        const unsigned int first = (unsigned int)(c + 8 * byte + h);
        ktab[g] = first + t[0];
        ktab[g + 1] = first + t[1];
        ktab[g + 2] = first + t[2];
        ktab[g + 3] = first + t[3];
        if (t[8] > 4) {
          ktab[g + 4] = first + t[4];
          ktab[g + 5] = first + t[5];
          ktab[g + 6] = first + t[6];
          ktab[g + 7] = first + t[7];
        }
        g += t[8];
      }
      c += 32;
    }
    // the rest of the segment bit by bit
    for (; c < SIEVE_SIZE; c++) {
      if (s[c >> 5] & mask1[c & 31]) {
        ktab[g++] = (unsigned int)(c + h);
        if (g == ktab_size) {
          last_sieve = c + 1;
          return;
        }
      }
    }
    // segment done: go on with the next one
    h += SIEVE_SIZE;
    sieve_segment(sieve_limit);
    c = 0;
  }
}
