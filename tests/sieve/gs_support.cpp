/*
 * Computes sieve results on the host in plain arithmetic and manages the sieve tables on host and
 * device. The reference functions give the primes, the first bit each prime clears, and from those
 * the sieved words. gs_tables builds its host tables from the same primes; upload and download
 * copy them to and from the device. set_first_bits and first_bits touch only the host copies, so
 * upload must follow the one and download precede the other when the device is involved.
 */
#include "gs_support.h"

#include <cmath>
#include <cstdio>

std::vector<unsigned> reference_primes(unsigned count) {
  // the count-th prime lies below n (ln n + ln ln n) for n >= 6
  const double n = count < 6 ? 6.0 : (double)count;
  // The bound overshoots, and the loop below stops at count primes: for 310 it is 2319 + 16 =
  // 2335.
  const size_t limit = (size_t)(n * (std::log(n) + std::log(std::log(n)))) + 16;
  std::vector<bool> composite(limit + 1, false);
  std::vector<unsigned> primes;
  primes.reserve(count);
  for (size_t i = 2; i <= limit && primes.size() < count; i++) {
    if (composite[i]) continue;
    primes.push_back((unsigned)i);
    for (size_t m = i * i; m <= limit; m += i) composite[m] = true;
  }
  return primes;
}

unsigned long long powmod(unsigned long long a, unsigned long long e, unsigned long long m) {
  // The 128-bit type holds the product of two 64-bit residues; 1 % m makes the result 0 for m = 1.
  u128 r = 1 % m, b = a % m;
  while (e) {
    if (e & 1) r = r * b % m;
    b = b * b % m;
    e >>= 1;
  }
  return (unsigned long long)r;
}

unsigned reference_first_bit(unsigned exp, unsigned long long k, unsigned p) {
  // 2·exp·(k + 4620 s) + 1 ≡ 0  <=>  s ≡ -(2·exp·k + 1)·(9240·exp)^-1 (mod p)
  const u128 x = ((u128)2 * exp * k + 1) % p;
  const unsigned long long step = (unsigned long long)((u128)9240 * exp % p);
  // Fermat's inverse, which needs p prime and not a divisor of 9240·exp. For exp 17, k 1, p 13: x
  // = 35 % 13 = 9, step = 1, inv = 1, so s = 4.
  const unsigned long long inv = powmod(step, p - 2, p);
  return (unsigned)((u128)((p - (unsigned long long)x) % p) * inv % p);
}

std::vector<unsigned> reference_sieve(const std::vector<unsigned> &primes, const std::vector<unsigned> &first,
                                      unsigned bits) {
  // The size is rounded up to whole words, and positions from bits upward in the last word stay
  // set.
  std::vector<unsigned> words((bits + 31) / 32, 0xffffffffu);
  for (size_t i = primesNotSieved; i < primes.size(); i++)
    for (unsigned long long pos = first[i]; pos < bits; pos += primes[i]) words[pos / 32] &= ~(1u << (pos % 32));
  return words;
}

gs_tables::gs_tables(unsigned rows) {
  n = rows;
  v = 54 + 256 * (int)rows;
  primes = reference_primes((unsigned)v);
  pinfo.assign(gpusieve_pinfo_bytes(rows), 0);
  rowinfo.assign(gpusieve_rowinfo_bytes(v) / 4, 0);
  pinfo_used = gpusieve_build_tables(v, primes.data(), pinfo.data(), rowinfo.data());
}

void gs_tables::upload() {
  // The buffers are allocated on the first call only; later calls overwrite them, relying on the
  // table sizes staying as constructed.
  if (d_pinfo == nullptr) {
    EXPECT_EQ(cudaMalloc((void **)&d_pinfo, pinfo.size()), cudaSuccess);
    EXPECT_EQ(cudaMalloc((void **)&d_rowinfo, rowinfo.size() * 4), cudaSuccess);
  }
  EXPECT_EQ(cudaMemcpy(d_pinfo, pinfo.data(), pinfo.size(), cudaMemcpyHostToDevice), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(d_rowinfo, rowinfo.data(), rowinfo.size() * 4, cudaMemcpyHostToDevice), cudaSuccess);
}

void gs_tables::download() {
  EXPECT_EQ(cudaMemcpy(pinfo.data(), d_pinfo, pinfo.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(rowinfo.data(), d_rowinfo, rowinfo.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
}

void gs_tables::set_first_bits(const std::vector<unsigned> &first) {
  unsigned short *slot = reinterpret_cast<unsigned short *>(pinfo.data());
  for (int i = primesNotSieved; i < primesNotSieved + primesHandledWithSpecialCode; i++)
    slot[i] = (unsigned short)first[i];
  for (unsigned r = 0; r < n; r++) {
    const unsigned mask = (unsigned)rowinfo[GS_ROWINFO_MASK + r];
    for (unsigned j = 0; j < 256; j++) {
      // Column j of a row belongs to every stride-th prime, so the index maps the table's order
      // back to the order of first.
      const int i = rowinfo[GS_ROWINFO_FIRST_INDEX + r] + (int)j * rowinfo[GS_ROWINFO_STRIDE + r];
      unsigned *w = reinterpret_cast<unsigned *>(pinfo.data() + rowinfo[GS_ROWINFO_OFFSET + r]) + j;
      *w = (*w & mask) + first[i];
    }
  }
}

std::vector<unsigned> gs_tables::first_bits() const {
  std::vector<unsigned> first(v, 0);
  const unsigned short *slot = reinterpret_cast<const unsigned short *>(pinfo.data());
  for (int i = primesNotSieved; i < primesNotSieved + primesHandledWithSpecialCode; i++) first[i] = slot[i];
  for (unsigned r = 0; r < n; r++) {
    const unsigned mask = (unsigned)rowinfo[GS_ROWINFO_MASK + r];
    for (unsigned j = 0; j < 256; j++) {
      const int i = rowinfo[GS_ROWINFO_FIRST_INDEX + r] + (int)j * rowinfo[GS_ROWINFO_STRIDE + r];
      const unsigned *w = reinterpret_cast<const unsigned *>(pinfo.data() + rowinfo[GS_ROWINFO_OFFSET + r]) + j;
      // The mask marks the bits that set_first_bits preserves; its complement holds the first bit.
      // Entries that neither loop reaches stay 0.
      first[i] = *w & ~mask;
    }
  }
  return first;
}
