// The six kernels launched on the device: the record of factors in RES, the
// survivor list of the GPU-sieve form, and both forms finding the same
// factors on the same candidates.
#include <algorithm>
#include <set>
#include <vector>

#include "deltas_probe.h"
#include "kernels/tf_lanes.h"
#include "kernels_support.h"
#include "tests/support/cpu_device.h"

namespace {

// Device buffers of one test, freed at the end.
template <class T>
struct DeviceArray {
  T *p = nullptr;
  size_t n = 0;
  explicit DeviceArray(size_t count) : n(count) {
    EXPECT_EQ(cudaMalloc(&p, count * sizeof(T)), cudaSuccess);
    EXPECT_EQ(cudaMemset(p, 0, count * sizeof(T)), cudaSuccess);
  }
  ~DeviceArray() { cudaFree(p); }
  void put(const std::vector<T> &v) { ASSERT_EQ(cudaMemcpy(p, v.data(), v.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess); }
  std::vector<T> get() const {
    std::vector<T> v(n);
    EXPECT_EQ(cudaMemcpy(v.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return v;
  }
};

typedef void (*cpusieve_kernel_t)(unsigned int, int, int96, unsigned int *, int, int192, unsigned int *);
typedef void (*gpusieve_kernel_t)(unsigned int, int, int96, unsigned int *, unsigned int, int, int192, unsigned int *);

struct KernelPair {
  const Width *w;
  cpusieve_kernel_t cpu;
  gpusieve_kernel_t gs;
};

const KernelPair kKernels[] = {
    {&width64(), torqix_64, torqix_64_gs},
    {&width75(), torqix_75, torqix_75_gs},
    {&width95(), torqix_95, torqix_95_gs},
};

// Every test runs once per lane width.
using CpuSieveKernels = CpuDeviceLanes;
using SurvivorList = CpuDeviceLanes;
using GpuSieveKernels = CpuDeviceLanes;

int96 k96(unsigned long long k) { return int96{static_cast<unsigned int>(k), static_cast<unsigned int>(k >> 32), 0}; }

std::multiset<u128> recorded(const std::vector<unsigned int> &res) {
  std::multiset<u128> s;
  for (unsigned int i = 0; i < std::min(res[0], static_cast<unsigned int>(RES_MAX_FACTORS)); i++)
    s.insert((static_cast<u128>(res[3 * i + 1]) << 64) | (static_cast<u128>(res[3 * i + 2]) << 32) | res[3 * i + 3]);
  return s;
}

// A table that holds one factor's offset eleven times: the count reads 11,
// all ten slots hold the factor and the rest of RES is untouched.
TEST_P(CpuSieveKernels, ElevenFactorsInOneLaunch) {
  const unsigned int exp = 60000359u;
  const unsigned long long k = 11363948088582ull;  // f of 70 bits, a factor of R[3]p and R[9]p
  const u128 f = 2 * static_cast<u128>(k) * exp + 1;
  ASSERT_TRUE(exact_is_factor(3, exp, f));
  const unsigned long long k_start = k % CLASS_COUNT;
  const unsigned int o = static_cast<unsigned int>(k / CLASS_COUNT);
  std::vector<unsigned int> table(2 * THREADS_PER_BLOCK);
  for (size_t i = 0; i < table.size(); i++) table[i] = o + 1 + static_cast<unsigned int>(i);
  for (int i = 0; i < 11; i++) table[37 * i + 5] = o;
  for (size_t i = 0; i < table.size(); i++)
    if (table[i] != o) {
      ASSERT_FALSE(exact_is_factor(3, exp, 2 * static_cast<u128>(k_start + 4620ull * table[i]) * exp + 1));
    }

  for (const KernelPair &kp : kKernels) {
    if (kp.w->bits < 71) continue;
    int tail_bits;
    int192 prefix;
    kp.w->split(exp, 3, 70, &tail_bits, &prefix);
    DeviceArray<unsigned int> d_ktab(table.size()), d_res(RES_WORDS);
    d_ktab.put(table);
    d_res.put(std::vector<unsigned int>(RES_WORDS, 0xeeeeeeeeu));
    ASSERT_EQ(cudaMemset(d_res.p, 0, 4), cudaSuccess);
    TQ_LAUNCH(kp.cpu, 2, THREADS_PER_BLOCK, 0, 0, exp, 3, k96(k_start), d_ktab.p, tail_bits, prefix, d_res.p);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const std::vector<unsigned int> res = d_res.get();
    EXPECT_EQ(res[0], 11u) << kp.w->name;
    for (int i = 0; i < RES_MAX_FACTORS; i++) {
      EXPECT_EQ(res[3 * i + 1], static_cast<unsigned int>(f >> 64));
      EXPECT_EQ(res[3 * i + 2], static_cast<unsigned int>(f >> 32));
      EXPECT_EQ(res[3 * i + 3], static_cast<unsigned int>(f));
    }
    EXPECT_EQ(res[31], 0xeeeeeeeeu);
  }
}

// ----------------------------------------------------- survivor list
// The block's list as the plain reading of its bits: the runs of threads
// 255 down to 0, each run word by word, each word from the top bit down.
std::vector<unsigned short> plain_list(const std::vector<unsigned int> &bits, unsigned int process_bits, unsigned int block) {
  std::vector<unsigned short> list;
  const unsigned int wpt = process_bits / 8192;
  for (int t = THREADS_PER_BLOCK - 1; t >= 0; t--)
    for (unsigned int w = 0; w < wpt; w++) {
      const unsigned int word_index = block * process_bits / 32 + t * wpt + w;
      for (int b = 31; b >= 0; b--)
        if (bits[word_index] >> b & 1u) list.push_back(static_cast<unsigned short>(32 * (t * wpt + w) + b));
    }
  return list;
}

void run_deltas(const std::vector<unsigned int> &bits, unsigned int process_bits, unsigned int first,
                unsigned int capacity, const char *what) {
  const unsigned int blocks = static_cast<unsigned int>(bits.size() * 32 / process_bits);
  DeviceArray<unsigned int> d_bits(bits.size());
  DeviceArray<unsigned short> d_out(blocks * process_bits);
  DeviceArray<int> d_totals(blocks);
  d_bits.put(bits);
  TQ_LAUNCH_SYNC(deltas_probe, blocks, THREADS_PER_BLOCK, capacity * 2, 0, d_bits.p, process_bits, first, capacity,
                 d_out.p, d_totals.p);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<unsigned short> out = d_out.get();
  const std::vector<int> totals = d_totals.get();
  for (unsigned int j = 0; j < blocks; j++) {
    const std::vector<unsigned short> want = plain_list(bits, process_bits, j);
    ASSERT_EQ(totals[j], static_cast<int>(want.size())) << what << " block " << j;
    for (size_t i = first; i < want.size() && i < first + capacity; i++)
      ASSERT_EQ(out[j * process_bits + (i - first)], want[i]) << what << " block " << j << " slot " << i;
    // nothing beyond the window
    for (size_t i = std::min<size_t>(capacity, want.size() > first ? want.size() - first : 0); i < process_bits; i++)
      ASSERT_EQ(out[j * process_bits + i], 0u) << what << " block " << j << " wrote slot " << i;
  }
}

TEST_P(SurvivorList, MatchesAPlainExtractionOfTheBits) {
  std::mt19937_64 rng(500);
  for (unsigned int process_bits : {8192u, 16384u, 24576u, 32768u})
    for (int density : {0, 1, 10, 50, 100}) {
      std::vector<unsigned int> bits(3 * process_bits / 32);
      for (unsigned int &w : bits)
        for (int b = 0; b < 32; b++)
          if (static_cast<int>(rng() % 100) < density) w |= 1u << b;
      // the whole list, in windows that fit the shared memory of a block
      const unsigned int whole = std::min(process_bits, 16384u);
      for (unsigned int first = 0; first < process_bits; first += whole) run_deltas(bits, process_bits, first, whole, "whole list");
      if (HasFatalFailure()) return;
      // windows of a list larger than the array
      const unsigned int cap = tf_gs_min_shared_bytes(process_bits) / 2;
      run_deltas(bits, process_bits, 0, cap, "first window");
      run_deltas(bits, process_bits, cap, cap, "second window");
      if (HasFatalFailure()) return;
    }
}

TEST_P(SurvivorList, OrderWithinAndAcrossThreads) {
  // bits 3 and 17 of one word: 17 is listed first
  std::vector<unsigned int> one(8192 / 32);
  one[0] = (1u << 3) | (1u << 17);
  run_deltas(one, 8192, 0, 8192, "one word");
  // 16384 bits: bits 0 and 33 of thread 0, bit 64 of thread 1 -> 64, 0, 33
  std::vector<unsigned int> two(16384 / 32);
  two[0] = 1u;
  two[1] = 2u;
  two[2] = 1u;
  EXPECT_EQ(plain_list(two, 16384, 0), (std::vector<unsigned short>{64, 0, 33}));
  run_deltas(two, 16384, 0, 16384, "two words a thread");
}

// ------------------------------------------- both forms on the same bits
// Candidates k = k_start + 4620·i for the set bits i of a chunk: the GPU-sieve
// kernel on the bit array and the CPU-sieve kernel on a table of the same
// offsets record the same factors, exactly those of exact arithmetic.
struct Chunk {
  int base;
  unsigned int exp;
  int bit_min;
  unsigned long long k_start;
  std::vector<unsigned int> bits;  // process_bits·blocks bits
};

std::multiset<u128> exact_factors(const Chunk &c) {
  std::multiset<u128> s;
  for (size_t i = 0; i < c.bits.size() * 32; i++)
    if (c.bits[i / 32] >> (i % 32) & 1u) {
      const u128 f = 2 * static_cast<u128>(c.k_start + 4620ull * i) * c.exp + 1;
      if (exact_is_factor(c.base, c.exp, f)) s.insert(f);
    }
  return s;
}

void compare_forms(const KernelPair &kp, const Chunk &c, unsigned int process_bits, const std::multiset<u128> &want) {
  int tail_bits;
  int192 prefix;
  kp.w->split(c.exp, c.base, c.bit_min, &tail_bits, &prefix);
  const unsigned int blocks = static_cast<unsigned int>(c.bits.size() * 32 / process_bits);

  DeviceArray<unsigned int> d_bits(c.bits.size()), d_res(RES_WORDS);
  d_bits.put(c.bits);
  TQ_LAUNCH_SYNC(kp.gs, blocks, THREADS_PER_BLOCK, tf_gs_min_shared_bytes(process_bits), 0, c.exp, c.base,
                 k96(c.k_start), d_bits.p, process_bits, tail_bits, prefix, d_res.p);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  const std::vector<unsigned int> gs = d_res.get();

  std::vector<unsigned int> table;
  for (unsigned int i = 0; i < c.bits.size() * 32; i++)
    if (c.bits[i / 32] >> (i % 32) & 1u) table.push_back(i);
  // a table is whole blocks: padded with offsets past the chunk
  const size_t real = table.size();
  unsigned int pad = static_cast<unsigned int>(c.bits.size() * 32);
  while (table.size() % THREADS_PER_BLOCK) table.push_back(pad++);
  std::vector<unsigned int> res_cpu(RES_WORDS, 0);
  if (!table.empty()) {
    DeviceArray<unsigned int> d_ktab(table.size()), d_res2(RES_WORDS);
    d_ktab.put(table);
    TQ_LAUNCH(kp.cpu, static_cast<unsigned int>(table.size() / THREADS_PER_BLOCK), THREADS_PER_BLOCK, 0, 0, c.exp,
              c.base, k96(c.k_start), d_ktab.p, tail_bits, prefix, d_res2.p);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    res_cpu = d_res2.get();
  }
  // the padding entries past the last bit must not add factors of their own
  std::multiset<u128> want_cpu = want;
  for (size_t i = real; i < table.size(); i++) {
    const u128 f = 2 * static_cast<u128>(c.k_start + 4620ull * table[i]) * c.exp + 1;
    if (exact_is_factor(c.base, c.exp, f)) want_cpu.insert(f);
  }
  EXPECT_EQ(gs[0], want.size()) << kp.w->name << " GPU-sieve form";
  EXPECT_EQ(res_cpu[0], want_cpu.size()) << kp.w->name << " CPU-sieve form";
  if (want.size() <= RES_MAX_FACTORS) {
    EXPECT_EQ(recorded(gs), want) << kp.w->name;
  }
  if (want_cpu.size() <= RES_MAX_FACTORS) {
    EXPECT_EQ(recorded(res_cpu), want_cpu) << kp.w->name;
  }
}

TEST_P(GpuSieveKernels, FindTheFactorsOfTheCpuSieveKernels) {
  std::mt19937_64 rng(510);
  struct Known {
    int base;
    unsigned int exp;
    int bit_min;
    u128 f;
  };
  std::vector<Known> known = {
      {3, 60000359u, 26, 120000719u},
      {3, 60000359u, 70, 2 * static_cast<u128>(11363948088582ull) * 60000359u + 1},
      {10, 442487u, 83, 2 * static_cast<u128>(18301568359523242500ull) * 442487u + 1},
  };
  // top levels of each width: the product factors found for the candidate tests
  const struct {
    int base;
    unsigned int exp;
    int level;
    const char *q1, *q2;
  } products[] = {
#include "product_factors.inc"
  };
  for (const auto &p : products) {
    Mpz a, b;
    mpz_set_str(a.v, p.q1, 10);
    mpz_set_str(b.v, p.q2, 10);
    mpz_mul(a.v, a.v, b.v);
    known.push_back({p.base, p.exp, p.level, mpz_get_u128(a.v)});
  }
  int compared = 0;
  for (const Known &kn : known) {
    const u128 k = (kn.f - 1) / (2 * static_cast<u128>(kn.exp));
    for (const KernelPair &kp : kKernels) {
      if (kn.bit_min + 1 > kp.w->bits) continue;
      const unsigned int process_bits = (compared % 3 == 0) ? 32768u : 8192u;
      const unsigned int blocks = 2;
      const unsigned int bit = static_cast<unsigned int>(rng() % (blocks * process_bits));
      if (k < 4620ull * bit) continue;
      Chunk c{kn.base, kn.exp, kn.bit_min, static_cast<unsigned long long>(k - 4620ull * bit),
              std::vector<unsigned int>(blocks * process_bits / 32)};
      const int density = (compared % 4 == 1) ? 60 : 3;  // 60 %: more survivors than one round holds
      for (unsigned int &w : c.bits)
        for (int b = 0; b < 32; b++)
          if (static_cast<int>(rng() % 100) < density) w |= 1u << b;
      c.bits[bit / 32] |= 1u << (bit % 32);
      const std::multiset<u128> want = exact_factors(c);
      ASSERT_GE(want.count(kn.f), 1u);
      compare_forms(kp, c, process_bits, want);
      if (HasFatalFailure()) return;
      compared++;
    }
  }
  EXPECT_GT(compared, 40);
}

TEST_P(GpuSieveKernels, EmptyBlocksLeaveRESAlone) {
  for (const KernelPair &kp : kKernels) {
    int tail_bits;
    int192 prefix;
    kp.w->split(60000359u, 3, 26, &tail_bits, &prefix);
    DeviceArray<unsigned int> d_bits(2 * 8192 / 32), d_res(RES_WORDS);
    d_res.put(std::vector<unsigned int>(RES_WORDS, 0x77777777u));
    TQ_LAUNCH_SYNC(kp.gs, 2, THREADS_PER_BLOCK, tf_gs_min_shared_bytes(8192), 0, 60000359u, 3, k96(1), d_bits.p, 8192u,
                   tail_bits, prefix, d_res.p);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    const std::vector<unsigned int> res = d_res.get();
    for (unsigned int v : res) EXPECT_EQ(v, 0x77777777u) << kp.w->name;
  }
}

INSTANTIATE_TEST_SUITE_P(Lanes, CpuSieveKernels, TQ_LANE_WIDTHS);
INSTANTIATE_TEST_SUITE_P(Lanes, SurvivorList, TQ_LANE_WIDTHS);
INSTANTIATE_TEST_SUITE_P(Lanes, GpuSieveKernels, TQ_LANE_WIDTHS);

}  // namespace
