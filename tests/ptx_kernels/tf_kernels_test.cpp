// The six trial-factoring kernels of the cuda build's PTX against the CPU
// device's scalar path: the same launch on the same candidates, RES word for
// word, and both against exact arithmetic.  Every launch holds a known
// factor (most at the top bit level of a width), so a wrong residue on one
// side shows as a missing or a spurious factor.
#include <gmp.h>

#include <algorithm>
#include <climits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ptx_support.h"
#include "tests/kernels/kernels_support.h"

namespace {

// A known factor f of R[base]exp, as the product of its prime factors.
struct Planted {
  int base;
  unsigned int exp;
  const char *factors;  // "q1*q2*..."
};

// Products of small factors (found by a search over k) and factors of the
// self-test, from 2^26 up to just below 2^95; f/2^(level+1) ranges up to
// 0.997.  Small, large and negative bases, exponents from 50021 to the
// largest 32-bit prime.
const Planted kPlanted[] = {
    // ---- below 2^64
    {3, 60000359u, "120000719"},                             // k = 1, a prefix of the small base
    {997, 4294967291u, "8589934583"},                        // k = 1 for the largest 32-bit prime
    {-2147483647, 50021u, "74531291*15947295053"},           // 2^60
    {65536, 50021u, "1826366753*8967764881"},                // 0.89 of 2^64
    {200, 1538353u, "3467447663*5141175727"},                // 0.97 of 2^64
    {-2147483647, 1353293u, "665820157*22470076973"},
    {INT_MIN, 2018249u, "2377497323*4928564059"},
    {-3, 1545871u, "2151852433*5249777917"},
    {2147483647, 545093u, "1152326603*12635255741"},
    {2, 1672051u, "311001487*37788352601"},
    // ---- below 2^75
    {65536, 50021u, "100043*5502311*68404517837"},           // 0.997 of 2^75
    {-5, 4294967291u, "111669149567*266287972043"},
    {10, 33468073u, "134876334191*262055011591"},
    {2147483647, 29440129u, "29440129001*842517611723"},
    {-97, 32379931u, "25644905353*1354646793317"},
    {2, 3143427263u, "19011303661782959210689"},              // k = 3023977027488
    // ---- below 2^95
    {INT_MIN, 4294967291u, "266287972043*1065151888169"},    // 2^77
    {3, 4294967291u, "8589934583*12451977760001783"},        // 2^86
    {2, 3321928619u, "38814612911305349835664385407"},        // 0.98 of 2^95
    {-3, 3657185177u, "99709496665729*306940237535257"},
    {997, 3510031687u, "82892908320193*353263629106429"},
    {INT_MIN, 1220819801u, "120421665170641*279374844900443"},
    {-2147483647, 1483704421u, "129853810925921*197228828683531"},
    {10, 1452044567u, "131009269013009*186210195272081"},
};

u128 product_of(const char *factors) {
  Mpz f(1), q;
  std::stringstream s(factors);
  std::string part;
  while (std::getline(s, part, '*')) {
    mpz_set_str(q.v, part.c_str(), 10);
    mpz_mul(f.v, f.v, q.v);
  }
  return mpz_get_u128(f.v);
}

typedef void (*cpusieve_kernel_t)(unsigned int, int, int96, unsigned int *, int, int192, unsigned int *);
typedef void (*gpusieve_kernel_t)(unsigned int, int, int96, unsigned int *, unsigned int, int, int192,
                                  unsigned int *);

struct Kernels {
  const Width *w;
  const char *ptx_file;
  const char *cpu_name, *gs_name;
  cpusieve_kernel_t cpu;
  gpusieve_kernel_t gs;
};

const Kernels kWidths[] = {
    {&width64(), "tf_64bit", "torqix_64", "torqix_64_gs", torqix_64, torqix_64_gs},
    {&width75(), "tf_75bit", "torqix_75", "torqix_75_gs", torqix_75, torqix_75_gs},
    {&width95(), "tf_95bit", "torqix_95", "torqix_95_gs", torqix_95, torqix_95_gs},
};

u128 candidate(unsigned int exp, u128 k) { return 2 * k * exp + 1; }

// RES with its recorded factors in increasing order: the order of the slots
// is the order in which threads reach the atomic increment, the executor's
// or the device's schedule, not a result of the kernel.
std::vector<unsigned int> sorted_res(std::vector<unsigned int> res) {
  const unsigned int n = std::min(res[0], static_cast<unsigned int>(RES_MAX_FACTORS));
  std::vector<u128> f;
  for (unsigned int i = 0; i < n; i++)
    f.push_back((static_cast<u128>(res[3 * i + 1]) << 64) | (static_cast<u128>(res[3 * i + 2]) << 32) |
                res[3 * i + 3]);
  std::sort(f.begin(), f.end());
  for (unsigned int i = 0; i < n; i++) {
    res[3 * i + 1] = static_cast<unsigned int>(f[i] >> 64);
    res[3 * i + 2] = static_cast<unsigned int>(f[i] >> 32);
    res[3 * i + 3] = static_cast<unsigned int>(f[i]);
  }
  return res;
}

// RES before a launch: no factor, and a mark in every other word that a
// launch must leave alone.
std::vector<unsigned int> fresh_res() {
  std::vector<unsigned int> res(RES_WORDS);
  for (unsigned int i = 0; i < RES_WORDS; i++) res[i] = 0x5e5e0000u + i;
  res[0] = 0;
  return res;
}

// RES as exact arithmetic gives it for these candidates (at most
// RES_MAX_FACTORS factors, each recorded once per candidate).
std::vector<unsigned int> exact_res(int base, unsigned int exp, const std::vector<u128> &f) {
  std::vector<unsigned int> res = fresh_res();
  for (u128 c : f)
    if (exact_is_factor(base, exp, c)) {
      const unsigned int i = res[0]++;
      EXPECT_LT(i, static_cast<unsigned int>(RES_MAX_FACTORS)) << "more factors than RES holds";
      if (i >= RES_MAX_FACTORS) continue;
      res[3 * i + 1] = static_cast<unsigned int>(c >> 64);
      res[3 * i + 2] = static_cast<unsigned int>(c >> 32);
      res[3 * i + 3] = static_cast<unsigned int>(c);
    }
  return sorted_res(res);
}

// One planted factor prepared for one width: the split of the exponent and
// the window of candidates around f that the width and the level allow.
struct Launch {
  const Kernels &kn;
  const Planted &pl;
  u128 f, k;
  int level;
  int tail_bits;
  int192 prefix;
  Launch(const Kernels &kernels, const Planted &planted)
      : kn(kernels), pl(planted), f(product_of(planted.factors)), k((f - 1) / (2 * static_cast<u128>(planted.exp))),
        level(bitlen(f) - 1) {
    kn.w->split(pl.exp, pl.base, level, &tail_bits, &prefix);
  }
  // candidates of other k share f's level (the split is made for it) and
  // fit the width
  bool allowed(u128 c) const {
    return c >= static_cast<u128>(1) << level && bitlen(c) <= kn.w->bits;
  }
  std::string what() const {
    std::stringstream s;
    s << "R[" << pl.base << "]" << pl.exp << ", f = " << u128_str(f) << " (2^" << level << ")";
    return s.str();
  }
};

// The CPU-sieve kernel on a table of two blocks: the factor's offset in the
// first and last thread of each block, the other entries offsets around it.
void compare_cpusieve(const Launch &l, std::mt19937_64 &rng) {
  const unsigned int entries = 2 * THREADS_PER_BLOCK;
  const u128 o = std::min<u128>(l.k / CLASS_COUNT, 1000000);
  const u128 k_start = l.k - CLASS_COUNT * o;
  // a window of 40000 offsets, f's in the middle where there is room
  const u128 lo = o - std::min<u128>(o, 20000);
  std::vector<unsigned int> ktab(entries);
  for (unsigned int &e : ktab) {
    do e = static_cast<unsigned int>(lo + rng() % 40000);
    while (!l.allowed(candidate(l.pl.exp, k_start + static_cast<u128>(CLASS_COUNT) * e)));
  }
  for (unsigned int i : {0u, THREADS_PER_BLOCK - 1u, THREADS_PER_BLOCK + 0u, entries - 1})
    ktab[i] = static_cast<unsigned int>(o);
  std::vector<u128> cands;
  for (unsigned int e : ktab) cands.push_back(candidate(l.pl.exp, k_start + static_cast<u128>(CLASS_COUNT) * e));

  std::vector<unsigned int> ptx_ktab = ktab, ptx_res = fresh_res();
  ptx::Params params;
  params.add(l.pl.exp).add(l.pl.base).add(to96(k_start)).add(ptx_ktab.data()).add(l.tail_bits).add(l.prefix)
      .add(ptx_res.data());
  run_ptx(l.kn.ptx_file, l.kn.cpu_name, 2, THREADS_PER_BLOCK, 0, params, {buffer_of(ptx_ktab), buffer_of(ptx_res)});

  DeviceCopy<unsigned int> d_ktab(ktab), d_res(fresh_res());
  TQ_LAUNCH(l.kn.cpu, 2, THREADS_PER_BLOCK, 0, 0, l.pl.exp, l.pl.base, to96(k_start), d_ktab.p, l.tail_bits, l.prefix,
            d_res.p);
  ASSERT_TRUE(device_done());
  const std::vector<unsigned int> cpu_res = sorted_res(d_res.back());

  SCOPED_TRACE(l.what());
  EXPECT_TRUE(same_words(l.kn.cpu_name, "RES", sorted_res(ptx_res), cpu_res));
  const std::vector<unsigned int> want = exact_res(l.pl.base, l.pl.exp, cands);
  EXPECT_GE(want[0], 4u);
  EXPECT_EQ(cpu_res, want) << l.kn.cpu_name << ": the scalar path's RES against exact arithmetic";
  EXPECT_EQ(sorted_res(ptx_res), want) << l.kn.cpu_name << ": the PTX's RES against exact arithmetic";
  EXPECT_EQ(d_ktab.back(), ktab);
  EXPECT_EQ(ptx_ktab, ktab);
}

// The GPU-sieve kernel on a bit array of two blocks of process_bits bits:
// the factor's bit at `pos`, a few per cent of the other bits set, or
// `density_pct` per cent to give a block more survivors than one round of
// its shared list holds.
void compare_gpusieve(const Launch &l, unsigned int process_bits, unsigned int pos, int density_pct,
                      std::mt19937_64 &rng) {
  const unsigned int blocks = 2, bits = blocks * process_bits;
  pos = static_cast<unsigned int>(std::min<u128>(pos, l.k / CLASS_COUNT));
  const u128 k_start = l.k - static_cast<u128>(CLASS_COUNT) * pos;
  std::vector<unsigned int> sieve(bits / 32, 0);
  std::vector<u128> cands;
  for (unsigned int i = 0; i < bits; i++) {
    const u128 c = candidate(l.pl.exp, k_start + static_cast<u128>(CLASS_COUNT) * i);
    if (i == pos || (static_cast<int>(rng() % 1000) < 10 * density_pct && l.allowed(c))) {
      sieve[i / 32] |= 1u << (i % 32);
      cands.push_back(c);
    }
  }
  const unsigned int shared = tf_gs_min_shared_bytes(process_bits);

  std::vector<unsigned int> ptx_sieve = sieve, ptx_res = fresh_res();
  ptx::Params params;
  params.add(l.pl.exp).add(l.pl.base).add(to96(k_start)).add(ptx_sieve.data()).add(process_bits).add(l.tail_bits)
      .add(l.prefix).add(ptx_res.data());
  run_ptx(l.kn.ptx_file, l.kn.gs_name, blocks, THREADS_PER_BLOCK, shared, params,
          {buffer_of(ptx_sieve), buffer_of(ptx_res)});

  DeviceCopy<unsigned int> d_sieve(sieve), d_res(fresh_res());
  TQ_LAUNCH_SYNC(l.kn.gs, blocks, THREADS_PER_BLOCK, shared, 0, l.pl.exp, l.pl.base, to96(k_start), d_sieve.p,
                 process_bits, l.tail_bits, l.prefix, d_res.p);
  ASSERT_TRUE(device_done());
  const std::vector<unsigned int> cpu_res = sorted_res(d_res.back());

  SCOPED_TRACE(l.what() + ", bit " + std::to_string(pos) + " of " + std::to_string(bits) + ", " +
               std::to_string(cands.size()) + " survivors");
  EXPECT_TRUE(same_words(l.kn.gs_name, "RES", sorted_res(ptx_res), cpu_res));
  const std::vector<unsigned int> want = exact_res(l.pl.base, l.pl.exp, cands);
  EXPECT_GE(want[0], 1u);
  EXPECT_EQ(cpu_res, want) << l.kn.gs_name << ": the scalar path's RES against exact arithmetic";
  EXPECT_EQ(sorted_res(ptx_res), want) << l.kn.gs_name << ": the PTX's RES against exact arithmetic";
  EXPECT_EQ(ptx_sieve, sieve);
}

using TfKernels = PtxVsScalar;

TEST_F(TfKernels, PlantedFactorsAreKnown) {
  for (const Planted &p : kPlanted) {
    const u128 f = product_of(p.factors);
    EXPECT_TRUE(exact_is_factor(p.base, p.exp, f)) << p.factors;
    EXPECT_EQ((f - 1) % (2 * static_cast<u128>(p.exp)), 0u) << p.factors;
  }
}

// Each planted factor on every width that holds it.
TEST_F(TfKernels, CpuSieveKernels) {
  std::mt19937_64 rng(6495);
  for (const Planted &p : kPlanted)
    for (const Kernels &kn : kWidths) {
      const Launch l(kn, p);
      if (l.level + 1 > kn.w->bits) continue;
      compare_cpusieve(l, rng);
      if (HasFatalFailure()) return;
    }
}

// The same factors in bit arrays: the factor's bit at the edges of the
// blocks and of the threads' words, process sizes of 8, 16 and 32 Ki bits.
TEST_F(TfKernels, GpuSieveKernels) {
  std::mt19937_64 rng(6496);
  int n = 0;
  for (const Planted &p : kPlanted)
    for (const Kernels &kn : kWidths) {
      const Launch l(kn, p);
      if (l.level + 1 > kn.w->bits) continue;
      const unsigned int sizes[] = {8192, 16384, 32768};
      const unsigned int process_bits = sizes[n % 3];
      // first and last bits of the blocks, the first bit of thread 255's
      // words, anywhere
      const unsigned int positions[] = {0,
                                        process_bits - 1,
                                        process_bits,
                                        2 * process_bits - 1,
                                        process_bits / THREADS_PER_BLOCK * (THREADS_PER_BLOCK - 1),
                                        static_cast<unsigned int>(rng() % (2 * process_bits))};
      compare_gpusieve(l, process_bits, positions[n % 6], 2, rng);
      if (HasFatalFailure()) return;
      n++;
    }
}

// A block with more survivors than one round of the shared list holds
// (901 entries at 8 Ki bits): the list is built again for each round.
TEST_F(TfKernels, GpuSieveKernelsInSeveralRounds) {
  std::mt19937_64 rng(6497);
  for (const Kernels &kn : kWidths) {
    const Launch l(kn, kPlanted[4]);
    compare_gpusieve(l, 8192, 8191, 30, rng);
  }
}

}  // namespace
