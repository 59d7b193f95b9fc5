// CalcModularInverses and CalcBitToClear against exact 128-bit arithmetic.
#include <random>

#include "gs_support.h"
#include "tests/support/cpu_device.h"

namespace {

bool is_prime32(unsigned n) {
  if (n < 2) return false;
  for (unsigned p : {2u, 3u, 5u, 7u, 11u}) {
    if (n % p == 0) return n == p;
  }
  unsigned long long d = n - 1;
  int s = 0;
  while ((d & 1) == 0) d >>= 1, s++;
  for (unsigned a : {2u, 3u, 5u, 7u, 11u}) {  // deterministic for every 32-bit n
    unsigned long long x = powmod(a, d, n);
    if (x == 1 || x == n - 1) continue;
    bool composite = true;
    for (int r = 1; r < s && composite; r++) {
      x = (unsigned long long)((u128)x * x % n);
      if (x == n - 1) composite = false;
    }
    if (composite) return false;
  }
  return true;
}

int96 to96(unsigned long long k) {
  int96 r;
  r.w0 = (unsigned)k;
  r.w1 = (unsigned)(k >> 32);
  r.w2 = 0xdeadbeef;  // never read
  return r;
}

void run_inverses(gs_tables &tab, unsigned exp) {
  TQ_LAUNCH(CalcModularInverses, tab.n + 1, 256, 0, 0, exp, tab.d_rowinfo);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

void run_bit_to_clear(gs_tables &tab, unsigned exp, unsigned long long k) {
  TQ_LAUNCH(CalcBitToClear, tab.n + 1, 256, 0, 0, exp, to96(k), tab.d_rowinfo, tab.d_pinfo);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

}  // namespace

// every test at each lane width
class StartBits : public CpuDeviceLanes {};

TEST_P(StartBits, KnownValuesFor13And17) {
  gs_tables tab(0);
  tab.upload();
  const unsigned exp = 422057;
  run_inverses(tab, exp);
  tab.download();
  EXPECT_EQ(tab.rowinfo[GS_ROWINFO_PAIRS + 2 * 5], 13);
  EXPECT_EQ(tab.rowinfo[GS_ROWINFO_PAIRS + 2 * 5 + 1], 9);
  EXPECT_EQ(tab.rowinfo[GS_ROWINFO_PAIRS + 2 * 6], 17);
  EXPECT_EQ(tab.rowinfo[GS_ROWINFO_PAIRS + 2 * 6 + 1], 16);

  const struct {
    unsigned long long k;
    unsigned bit13, bit17;
  } cases[] = {{0, 4, 1}, {33049396387644000ull, 4, 14}, {(1ull << 40) + 5, 5, 11}};
  for (const auto &c : cases) {
    run_bit_to_clear(tab, exp, c.k);
    tab.download();
    const unsigned short *slot = reinterpret_cast<const unsigned short *>(tab.pinfo.data());
    EXPECT_EQ(slot[5], c.bit13) << c.k;
    EXPECT_EQ(slot[6], c.bit17) << c.k;
  }
}

TEST_P(StartBits, EveryStartBitMarksTheFirstMultiple) {
  std::mt19937_64 rng(20261221);
  for (unsigned n : {0u, 4u, 30u, 53u, 322u}) {
    gs_tables tab(n);
    // sentinels in the slots and words the kernels must leave alone
    unsigned short *slot = reinterpret_cast<unsigned short *>(tab.pinfo.data());
    for (int i = 0; i < 512; i++)
      if (i < 5 || i >= 54) slot[i] = (unsigned short)(0xa000 + i);
    tab.upload();
    const std::vector<unsigned char> before = tab.pinfo;
    const unsigned min_exp = tab.primes.back() + 1;

    for (int round = 0; round < 3; round++) {
      unsigned exp;
      do exp = min_exp + (unsigned)(rng() % (0xffffffffu - min_exp)); while (!is_prime32(exp));
      if (round == 0 && n == 0) exp = 4294967291u;  // the largest 32-bit prime
      run_inverses(tab, exp);
      for (int chunk = 0; chunk < 3; chunk++) {
        unsigned long long k = rng() >> (chunk == 0 ? 1 : 20);
        if (chunk == 2) k = 0;
        run_bit_to_clear(tab, exp, k);
        if (chunk == 1) run_bit_to_clear(tab, exp, k);  // a second run replaces, not adds
        tab.download();
        SCOPED_TRACE("rows " + std::to_string(n) + " exp " + std::to_string(exp) + " k " + std::to_string(k));
        for (int i = 5; i < tab.v; i++) {
          const unsigned p = tab.primes[i];
          const unsigned long long inv = (unsigned)tab.rowinfo[GS_ROWINFO_PAIRS + 2 * i + 1];
          ASSERT_LT(inv, p);
          ASSERT_EQ((u128)inv * 9240 * exp % p, 1u) << "inverse of prime " << p;
        }
        const std::vector<unsigned> first = tab.first_bits();
        for (int i = 5; i < tab.v; i++) {
          const unsigned p = tab.primes[i];
          ASSERT_LT(first[i], p);
          ASSERT_EQ(((u128)2 * exp * ((u128)k + (u128)4620 * first[i]) + 1) % p, 0u) << "prime " << p;
          ASSERT_EQ(first[i], reference_first_bit(exp, k, p));
        }
        // masked bits and the unused slots are as uploaded
        for (int i = 0; i < 512; i++) {
          if (i < 5 || i >= 54) {
            ASSERT_EQ(slot[i], (unsigned short)(0xa000 + i));
          }
        }
        for (unsigned r = 0; r < n; r++) {
          const unsigned mask = (unsigned)tab.rowinfo[GS_ROWINFO_MASK + r];
          const unsigned *now = reinterpret_cast<const unsigned *>(tab.pinfo.data() + tab.rowinfo[r]);
          const unsigned *was = reinterpret_cast<const unsigned *>(before.data() + tab.rowinfo[r]);
          for (int j = 0; j < 256; j++) ASSERT_EQ(now[j] & mask, was[j] & mask);
        }
      }
    }
  }
}

// A chunk whose first candidate a prime divides starts at bit 0 for that
// prime: for each prime of four rows in turn, the k that makes it divide
// 2·exp·k + 1 (its remainders are exact multiples, where a rounded
// reciprocal is most likely to be off by one).
TEST_P(StartBits, DivisibleStartGivesBitZero) {
  gs_tables tab(4);
  tab.upload();
  const unsigned exp = 422057;
  run_inverses(tab, exp);
  for (int j = 5; j < tab.v; j++) {
    // k = -(2·exp)^-1 mod p, and the same plus a multiple of p above 2^32
    const unsigned long long p = tab.primes[j];
    const unsigned long long k0 = (p - powmod(2ull * exp % p, p - 2, p)) % p;
    for (unsigned long long k : {k0, k0 + p * ((1ull << 40) / p)}) {
      run_bit_to_clear(tab, exp, k);
      tab.download();
      ASSERT_EQ(tab.first_bits()[j], 0u) << "prime " << p << " k " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Lanes, StartBits, TQ_LANE_WIDTHS);
