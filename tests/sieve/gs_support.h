// Helpers of the GPU sieve tests: reference primes and start bits computed
// independently of the code under test, and device copies of the tables.
#ifndef TORQIX_TESTS_GPUSIEVE_SUPPORT_H
#define TORQIX_TESTS_GPUSIEVE_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "include/torqix.h"
#include "sieve/gpusieve.h"

typedef unsigned __int128 u128;

// The first `count` primes by trial division (2 first).
std::vector<unsigned> reference_primes(unsigned count);

// a^e mod m by square and multiply in 128-bit arithmetic.
unsigned long long powmod(unsigned long long a, unsigned long long e, unsigned long long m);

// The smallest s >= 0 with p | 2·exp·(k + 4620·s) + 1, from Fermat's inverse.
unsigned reference_first_bit(unsigned exp, unsigned long long k, unsigned p);

// Bit array of `bits` candidates: bit i set when no prime primes[5 … v-1]
// is at position first[i] + j·p; first[i] is the first bit of primes[i].
std::vector<unsigned> reference_sieve(const std::vector<unsigned> &primes, const std::vector<unsigned> &first,
                                      unsigned bits);

// Host and device copies of the GPU sieve tables for v primes.
struct gs_tables {
  int v = 0;
  unsigned n = 0;
  std::vector<unsigned> primes;
  std::vector<unsigned char> pinfo;
  std::vector<int> rowinfo;
  size_t pinfo_used = 0;
  unsigned char *d_pinfo = nullptr;
  int *d_rowinfo = nullptr;

  explicit gs_tables(unsigned rows);
  void upload();
  void download();
  // Writes the first bits first[5 … v-1] into the host pinfo, as
  // CalcBitToClear would.
  void set_first_bits(const std::vector<unsigned> &first);
  // Reads the first bits back out of the host pinfo.
  std::vector<unsigned> first_bits() const;
};

#endif  // TORQIX_TESTS_GPUSIEVE_SUPPORT_H
