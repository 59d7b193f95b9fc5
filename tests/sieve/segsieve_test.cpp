// SegSieve and the host launches of the GPU sieve: the bit array equals an
// exact sieve for every row layout, at block edges and at the extremes.
#include <random>

#include "gs_support.h"
#include "tests/support/cpu_device.h"

namespace {

// First bits for every prime of the tables, spread over the interesting
// cases: 0, p - 1, a first mark at the last bit of some block (offset 65535)
// or just past it (65536), and random values.
std::vector<unsigned> chosen_first_bits(const gs_tables &tab, unsigned blocks, std::mt19937_64 &rng) {
  std::vector<unsigned> first(tab.v, 0);
  for (int i = 5; i < tab.v; i++) {
    const unsigned long long p = tab.primes[i];
    const unsigned long long b = rng() % blocks;
    switch (rng() % 6) {
      case 0: first[i] = 0; break;
      case 1: first[i] = (unsigned)(p - 1); break;
      case 2: first[i] = (unsigned)((65536 * b + 65535) % p); break;
      case 3: first[i] = (unsigned)((65536 * b + 65536) % p); break;
      default: first[i] = (unsigned)(rng() % p); break;
    }
  }
  return first;
}

std::vector<unsigned> run_segsieve(gs_tables &tab, unsigned blocks, unsigned total_words) {
  unsigned *d_bits = nullptr;
  EXPECT_EQ(cudaMalloc((void **)&d_bits, (size_t)total_words * 4), cudaSuccess);
  EXPECT_EQ(cudaMemset(d_bits, 0x5a, (size_t)total_words * 4), cudaSuccess);
  TQ_LAUNCH_SYNC(SegSieve, blocks, 256, 0, 0, (unsigned char *)d_bits, tab.d_pinfo, tab.n);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<unsigned> bits(total_words);
  EXPECT_EQ(cudaMemcpy(bits.data(), d_bits, (size_t)total_words * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  cudaFree(d_bits);
  return bits;
}

// Index of the first differing word, or -1.
long first_difference(const std::vector<unsigned> &a, const std::vector<unsigned> &b, size_t from, size_t count) {
  for (size_t w = from; w < from + count; w++)
    if (a[w] != b[w]) return (long)w;
  return -1;
}

}  // namespace

// every test at each lane width
class SegSieveTest : public CpuDeviceLanes {};

TEST_P(SegSieveTest, EqualsAnExactSieveForEveryRowLayout) {
  std::mt19937_64 rng(4130);
  const struct {
    unsigned rows, blocks;
  } cases[] = {{0, 2},   {1, 2},   {4, 2},   {25, 2},  {27, 2},  {30, 2},   {48, 2},
               {49, 2},  {53, 2},  {317, 2}, {318, 2}, {322, 3}, {4202, 3}};
  for (const auto &c : cases) {
    gs_tables tab(c.rows);
    const std::vector<unsigned> first = chosen_first_bits(tab, c.blocks, rng);
    tab.set_first_bits(first);
    tab.upload();
    const unsigned words = c.blocks * 2048;
    const std::vector<unsigned> got = run_segsieve(tab, c.blocks, words + 2048);
    const std::vector<unsigned> want = reference_sieve(tab.primes, first, c.blocks * 65536);
    const long d = first_difference(got, want, 0, words);
    EXPECT_EQ(d, -1) << c.rows << " rows: word " << d << " is " << std::hex << (d >= 0 ? got[d] : 0)
                     << ", sieve gives " << (d >= 0 ? want[d] : 0);
    // nothing written past the launched blocks
    for (unsigned w = words; w < words + 2048; w++) ASSERT_EQ(got[w], 0x5a5a5a5au) << c.rows;
  }
}

TEST_P(SegSieveTest, SpecialPrime13Pattern) {
  // 13 with first bit 5 in block 0: bits 5, 18, 31 of word 0, 12 and 25 of
  // word 1 (positions 44, 57), 6 and 19 of word 2 (70, 83)
  gs_tables tab(0);
  std::vector<unsigned> first(tab.v, 0);
  for (int i = 6; i < tab.v; i++) first[i] = tab.primes[i] - 1;
  first[5] = 5;
  tab.set_first_bits(first);
  tab.upload();
  const std::vector<unsigned> got = run_segsieve(tab, 1, 2048);
  const unsigned marks13[3] = {(1u << 5) | (1u << 18) | (1u << 31), (1u << 12) | (1u << 25), (1u << 6) | (1u << 19)};
  for (int w = 0; w < 3; w++) EXPECT_EQ(~got[w] & marks13[w], marks13[w]) << w;
  const std::vector<unsigned> want = reference_sieve(tab.primes, first, 65536);
  EXPECT_EQ(first_difference(got, want, 0, 2048), -1);
}

TEST_P(SegSieveTest, IsolatedMarksAtBlockEdges) {
  // Primes of every row kind each mark, alone, the last bit of a block or the
  // first bit of the next (offsets 65535 and 65536): every other prime above
  // 64 is kept off the block edges, so a lost or misplaced mark shows.
  const unsigned blocks = 32;
  std::mt19937_64 rng(65535);
  gs_tables tab(322);
  const int targets[] = {54,    309,   310,   6453,  6460,  6540,  6600,  6709,
                         6710,  6710 + 22 * 255, 6710 + 22 * 5 + 7, 6710 + 22 * 9 + 21,
                         12342, 12342 + 269 * 3 + 100, 12342 + 269 * 200 + 268,
                         81206, 81206 + 5 * 7 + 4, 81206 + 5 * 255 + 1, 82485};
  std::vector<unsigned long long> edges;
  for (unsigned b = 0; b < blocks; b++) {
    edges.push_back(65536ull * b + 65535);
    if (b > 0) edges.push_back(65536ull * b);
  }
  std::vector<unsigned> first(tab.v, 0);
  for (int i = 5; i < tab.v; i++) {
    const unsigned p = tab.primes[i];
    for (;;) {
      first[i] = (unsigned)(rng() % p);
      bool hits = false;
      for (unsigned long long x : edges) hits = hits || (x >= first[i] && (x - first[i]) % p == 0);
      if (p < 64 || !hits) break;
    }
  }
  for (int i : targets) first[i] = 0xffffffffu;  // left out of the sieve of the others
  const std::vector<unsigned> others = reference_sieve(tab.primes, first, blocks * 65536);
  std::vector<bool> used(edges.size(), false);
  std::vector<unsigned long long> chosen;
  for (size_t k = 0; k < sizeof targets / sizeof targets[0]; k++) {
    const int i = targets[k];
    bool placed = false;
    // alternate between last bits and first bits, from a random edge on
    const size_t start = rng() % edges.size();
    for (size_t e = 0; e < edges.size() && !placed; e++) {
      const size_t j = (start + e) % edges.size();
      const unsigned long long x = edges[j];
      if (used[j] || ((x & 0xffff) == 0) != (k % 2 == 1)) continue;
      if (!((others[x / 32] >> (x % 32)) & 1)) continue;
      used[j] = true;
      first[i] = (unsigned)(x % tab.primes[i]);
      chosen.push_back(x);
      placed = true;
    }
    ASSERT_TRUE(placed) << "no free block edge for prime index " << i;
  }
  tab.set_first_bits(first);
  tab.upload();
  const std::vector<unsigned> got = run_segsieve(tab, blocks, blocks * 2048);
  const std::vector<unsigned> want = reference_sieve(tab.primes, first, blocks * 65536);
  for (size_t k = 0; k < chosen.size(); k++)
    EXPECT_EQ((got[chosen[k] / 32] >> (chosen[k] % 32)) & 1, 0u)
        << "prime index " << targets[k] << " misses bit " << chosen[k];
  EXPECT_EQ(first_difference(got, want, 0, blocks * 2048), -1);
}

TEST_P(SegSieveTest, LastBlockOfTheLargestChunk) {
  // 128 Mi bits: 2048 blocks; compare the first and the last block
  std::mt19937_64 rng(2047);
  gs_tables tab(4);
  const std::vector<unsigned> first = chosen_first_bits(tab, 2048, rng);
  tab.set_first_bits(first);
  tab.upload();
  const unsigned words = 2048 * 2048;
  const std::vector<unsigned> got = run_segsieve(tab, 2048, words);
  const std::vector<unsigned> want = reference_sieve(tab.primes, first, 2048u * 65536u);
  EXPECT_EQ(first_difference(got, want, 0, 2048), -1);
  EXPECT_EQ(first_difference(got, want, words - 2048, 2048), -1);
  EXPECT_EQ(first_difference(got, want, 0, words), -1);
}

// ------------------------------------------------------------ host launches

class GpuSieveLaunches : public CpuDeviceLanes {
 protected:
  void SetUp() override {
    CpuDeviceLanes::SetUp();
    if (IsSkipped()) return;
    gpusieve_forget_state();
    m.reset(new mystuff_t());
  }
  void TearDown() override {
    gpusieve_forget_state();
    CpuDeviceLanes::TearDown();
  }
  void attach(gs_tables &tab, int sieve_bits) {
    tab.upload();
    primes_per_thread = tab.n;
    m->gpu_sieve_primes = tab.v;
    m->gpu_sieve_size = sieve_bits;
    m->d_pinfo = tab.d_pinfo;
    m->d_rowinfo = tab.d_rowinfo;
    ASSERT_EQ(cudaMalloc((void **)&m->d_sieve_bits, (size_t)sieve_bits / 8 + 8192), cudaSuccess);
  }
  std::vector<unsigned> sieve_words(unsigned words) {
    std::vector<unsigned> w(words);
    EXPECT_EQ(cudaMemcpy(w.data(), m->d_sieve_bits, (size_t)words * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    return w;
  }
  std::unique_ptr<mystuff_t> m;
};

TEST_P(GpuSieveLaunches, ChunkSurvivorsAreExactlyTheCandidatesWithoutSmallFactor) {
  gs_tables tab(53);
  attach(tab, 1 << 20);
  const struct {
    unsigned exp;
    unsigned long long k;
    unsigned long long num_bits;
  } cases[] = {{3300019, 154734387ull - 4620ull * 1000, 65537},   // two blocks
               {3300019, 1ull << 45, 8192},                       // one block
               {4294967291u, (1ull << 62) + 12345, 3 * 65536},    // k above 2^32
               {1000003, 0, 64 << 20}};                           // cut to the bit array
  for (const auto &c : cases) {
    m->exp = c.exp;
    gpusieve_init_exponent(m.get());
    gpusieve_init_class(m.get(), c.k);
    ASSERT_EQ(cudaMemset(m->d_sieve_bits, 0x33, (size_t)(1 << 20) / 8 + 8192), cudaSuccess);
    gpusieve(m.get(), c.num_bits);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    const unsigned long long bits = c.num_bits < (1u << 20) ? c.num_bits : (1u << 20);
    const unsigned blocks = (unsigned)((bits + 65535) / 65536);
    const std::vector<unsigned> got = sieve_words(blocks * 2048 + 2048);
    SCOPED_TRACE("exp " + std::to_string(c.exp) + " k " + std::to_string(c.k));
    // every bit against the sieve from independently computed start bits ...
    std::vector<unsigned> first(tab.v, 0);
    for (int j = 5; j < tab.v; j++) first[j] = reference_first_bit(c.exp, c.k, tab.primes[j]);
    const std::vector<unsigned> want = reference_sieve(tab.primes, first, blocks * 65536u);
    EXPECT_EQ(first_difference(got, want, 0, blocks * 2048), -1);
    // ... and a sample of bits against divisibility of f = 2·exp·k + 1 itself
    for (unsigned i = 0; i < blocks * 65536u; i += (i < 4096 ? 1 : 61)) {
      const u128 f = (u128)2 * c.exp * ((u128)c.k + (u128)4620 * i) + 1;
      bool survives = true;
      for (int j = 5; j < tab.v && survives; j++) survives = f % tab.primes[j] != 0;
      ASSERT_EQ(((got[i / 32] >> (i % 32)) & 1) != 0, survives) << "bit " << i;
    }
    for (unsigned w = blocks * 2048; w < blocks * 2048 + 2048; w++) ASSERT_EQ(got[w], 0x33333333u);
  }
}

TEST_P(GpuSieveLaunches, InversesAreComputedOncePerExponent) {
  gs_tables tab(1);
  attach(tab, 1 << 20);
  const int before = gpusieve_inverse_launches;
  const unsigned sequence[] = {1000003, 1000003, 2000003, 1000003, 1000003};
  for (unsigned e : sequence) {
    m->exp = e;
    gpusieve_init_exponent(m.get());
  }
  EXPECT_EQ(gpusieve_inverse_launches - before, 3);
  tab.download();
  for (int i = 5; i < tab.v; i++)
    ASSERT_EQ((u128)(unsigned)tab.rowinfo[GS_ROWINFO_PAIRS + 2 * i + 1] * 9240 * 1000003 % tab.primes[i], 1u);
}

INSTANTIATE_TEST_SUITE_P(Lanes, SegSieveTest, TQ_LANE_WIDTHS);
INSTANTIATE_TEST_SUITE_P(Lanes, GpuSieveLaunches, TQ_LANE_WIDTHS);
