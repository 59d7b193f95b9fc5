// GPU sieve set-up: the GPUSievePrimes adjustment, the prime list, the sizes
// of the packed tables and every row decoded as the segment sieve reads it.
#include <unistd.h>

#include <memory>

#include "gs_support.h"
#include "tests/support/cpu_device.h"
#include "tests/support/stdout_capture.h"

namespace {

// The row counts the segment sieve can walk, listed from the row layout:
// 0, 1, 4 … 25 (step 3), 27 … 48 (step 3), 49 … 317 (step 4), 318, 322, …
bool listed_row_count(unsigned n) {
  if (n <= 1) return true;
  if (n <= 25) return (n - 1) % 3 == 0;
  // With 26 rows the layout would end at the crossover row with no group 1 leader after it, so 27
  // is the first count above 25 that is accepted.
  if (n <= 26) return false;
  // Past its leader, group 1 grows in units of three rows, and groups 2 and 3 in units of four: 27
  // and 30 pass, 28 and 29 do not.
  if (n <= 48) return (n - 27) % 3 == 0;
  if (n <= 317) return (n - 49) % 4 == 0;
  return (n - 318) % 4 == 0;
}

// This rounds 2^32/p up for an odd p > 1: with p = 7, 0xffffffff / 7 = 613566756, and adding 1
// gives 613566757.
unsigned long long int_recip_ref(unsigned p) { return 0xffffffffull / p + 1; }
// floor(2^32/p - 1/2) = floor((2^33 - p) / (2p)) in exact integer arithmetic
unsigned long long rounded_recip_ref(unsigned p) { return ((1ull << 33) - p) / (2ull * p); }

// The kinds differ in words per thread. PLAIN has two, with prime and first bit sharing one;
// CROSSOVER and LEADER have three, one each for first bit, reciprocal and prime; PACKED has one,
// holding differences from a base prime next to the first bit.
enum row_kind { PLAIN, CROSSOVER, LEADER, PACKED };

struct row_ref {
  row_kind kind;
  int group;         // 1, 2, 3 for group rows
  unsigned first;    // prime index of thread 0
  unsigned stride;   // index step between threads
  unsigned bytes;
};

// The rows of an n-row layout, from the row table of the layout.
std::vector<row_ref> rows_of(unsigned n) {
  std::vector<row_ref> rows;
  // Each row takes 256 consecutive primes from index 54 on, so 25 plain rows end at index 6453,
  // where the crossover row takes over.
  for (unsigned r = 0; r < n && r < 25; r++) rows.push_back({PLAIN, 0, 54 + 256 * r, 1, 2048});
  if (n >= 26) rows.push_back({CROSSOVER, 0, 6454, 1, 3072});
  struct group_ref {
    unsigned lo, hi, first;  // rows lo … hi - 1
  } groups[3] = {{26, n < 48 ? n : 48, 6710}, {48, n < 317 ? n : 317, 12342}, {317, n, 81206}};
  for (int g = 0; g < 3; g++) {
    // Skipping groups the layout does not reach also keeps the unsigned subtraction below from
    // wrapping.
    if (n <= groups[g].lo) continue;
    // The group's row count is also the stride, so each thread owns a run of consecutive primes
    // and the differences between rows stay small. With n = 53, group 2 has t = 5: thread 0 gets
    // indices 12342 to 12346 and thread 1 starts at 12347.
    const unsigned t = groups[g].hi - groups[g].lo;
    for (unsigned r = 0; r < t; r++)
      rows.push_back({r == 0 ? LEADER : PACKED, g + 1, groups[g].first + r, t, r == 0 ? 3072u : 1024u});
  }
  return rows;
}

}  // namespace

TEST(GpuSieveSetup, AdjustsGpuSievePrimesToTheRowLayout) {
  const struct {
    // For example, 566 gives (566 - 54) / 256 = 2 rows, which is not accepted, so it goes up to 4
    // rows and 54 + 4 * 256 = 1078.
    int in, out;
  } cases[] = {{0, 54},        {53, 54},       {54, 54},          {309, 54},
               {310, 310},     {565, 310},     {566, 1078},       {5000, 4918},
               {6709, 6454},   {6710, 6966},   {82486, 82486},    {100000, 99894},
               {200000, 54 + 256 * 782},       {1075000, 54 + 256 * 4202},
               {-5, 54}};
  for (const auto &c : cases) EXPECT_EQ(gpusieve_adjust_primes(c.in), c.out) << "GPUSievePrimes " << c.in;
}

TEST(GpuSieveSetup, AcceptedRowCountsAreThoseOfTheLayout) {
  for (unsigned n = 0; n < 5000; n++) ASSERT_EQ(gpusieve_rows_accepted(n) != 0, listed_row_count(n)) << n;
  // every value is adjusted to the smallest accepted row count not below its
  // rounded-down one
  for (int v = 0; v < 1076000; v += 997) {
    const int a = gpusieve_adjust_primes(v);
    ASSERT_EQ((a - 54) % 256, 0);
    // Values below 54 count as zero rows; without this case the negative difference would become a
    // huge unsigned row count.
    const unsigned rounded = v < 54 ? 0 : (unsigned)(v - 54) / 256;
    unsigned want = rounded;
    while (!listed_row_count(want)) want++;
    ASSERT_EQ((unsigned)(a - 54) / 256, want) << v;
  }
}

TEST(GpuSieveSetup, TinySoeGivesThePrimesAndTheMinimumExponent) {
  const struct {
    unsigned count;
    unsigned min_exp;  // the count-th prime plus 1
  } cases[] = {{54, 252}, {310, 2054}, {82486, 1055144}};
  for (const auto &c : cases) {
    std::vector<unsigned> got(c.count);
    tiny_soe(c.count, got.data());
    EXPECT_EQ(got, reference_primes(c.count)) << c.count;
    EXPECT_EQ(got.back() + 1, c.min_exp) << c.count;
  }
  const unsigned big = 54 + 256 * 4202;
  std::vector<unsigned> got(big);
  tiny_soe(big, got.data());
  EXPECT_EQ(got, reference_primes(big));
  // A first bit is smaller than its prime, and group 3 words keep 24 bits for it, so the largest
  // prime has to stay below 2^24.
  EXPECT_LT(got.back(), 1u << 24);
}

TEST(GpuSieveSetup, TableSizes) {
  EXPECT_EQ(gpusieve_pinfo_bytes(0), 1024u);
  EXPECT_EQ(gpusieve_pinfo_bytes(1), 3072u);
  // 1024 leading bytes + 25 * 2048 plain + 3072 crossover + 24576 for group 1 + 277504 for group 2
  // + 7168 for group 3 = 364544.
  EXPECT_EQ(gpusieve_pinfo_bytes(322), 364544u);
  EXPECT_EQ(gpusieve_rowinfo_bytes(54), 68016u);
  EXPECT_EQ(gpusieve_rowinfo_bytes(82486), 8u * 82486 + 67584);
  for (unsigned n : {0u, 1u, 4u, 25u, 27u, 30u, 48u, 49u, 53u, 317u, 318u, 322u, 390u}) {
    size_t want = 1024;
    for (const row_ref &r : rows_of(n)) want += r.bytes;
    EXPECT_EQ(gpusieve_pinfo_bytes(n), want) << n;
    gs_tables tab(n);
    EXPECT_EQ(tab.pinfo_used, want) << n;
  }
}

// Walks pinfo from byte 1024 as the segment sieve does and checks, for every
// row and thread, the decoded prime and reciprocal, the row table entries,
// the empty first-bit slot and the prime words of rowinfo.
static void check_rows_decode(unsigned n) {
  // Capturing starts before the tables are constructed, so that anything printed while they are
  // packed is seen.
  stdout_capture cap;
  gs_tables tab(n);
  EXPECT_EQ(cap.end(), "") << "no compression warning for " << n << " rows";
  const std::vector<row_ref> rows = rows_of(n);
  ASSERT_EQ(rows.size(), n);

  size_t offset = 1024;
  // Per-thread decoding state carried from row to row: the base that packed words are relative to,
  // and the values that replace it once a unit is complete.
  std::vector<unsigned> base(256), base_recip(256), next_base(256), next_recip(256);
  int group = 0, in_unit = 0, unit_len = 0;
  for (unsigned r = 0; r < n; r++) {
    const row_ref &ref = rows[r];
    SCOPED_TRACE("rows " + std::to_string(n) + ", row " + std::to_string(r));
    ASSERT_EQ((size_t)tab.rowinfo[GS_ROWINFO_OFFSET + r], offset);
    ASSERT_EQ((unsigned)tab.rowinfo[GS_ROWINFO_FIRST_INDEX + r], ref.first);
    ASSERT_EQ((unsigned)tab.rowinfo[GS_ROWINFO_STRIDE + r], ref.stride);
    const unsigned *w = reinterpret_cast<const unsigned *>(tab.pinfo.data() + offset);
    const unsigned masks[4] = {0, 0xfffc0000u, 0xfff00000u, 0xff000000u};
    // The mask covers the bits of a thread's first word that are not first-bit space. Crossover
    // and leader rows give the first bit a whole word, hence 0.
    const unsigned want_mask = ref.kind == PLAIN ? 0xffff0000u : (ref.kind == PACKED ? masks[ref.group] : 0u);
    ASSERT_EQ((unsigned)tab.rowinfo[GS_ROWINFO_MASK + r], want_mask);
    if (ref.kind == LEADER) {
      group = ref.group;
      in_unit = 0;
      unit_len = group == 1 ? 3 : 4;
    }
    for (unsigned t = 0; t < 256; t++) {
      const unsigned want_p = tab.primes[ref.first + ref.stride * t];
      // Groups 2 and 3, leaders included, use the rounded-down reciprocal; plain, crossover and
      // group 1 rows use the rounded-up one.
      const bool rounded = (ref.kind == LEADER || ref.kind == PACKED) && ref.group >= 2;
      const unsigned long long want_recip = rounded ? rounded_recip_ref(want_p) : int_recip_ref(want_p);
      unsigned p = 0, recip = 0, slot = 0;
      switch (ref.kind) {
        case PLAIN:
          p = w[t] >> 16, recip = w[256 + t], slot = w[t] & 0xffff;
          break;
        case CROSSOVER:
        case LEADER:
          p = w[512 + t], recip = w[256 + t], slot = w[t];
          // A crossover row stores a base too, but the group 1 leader that follows overwrites it
          // before a packed row reads it.
          base[t] = p, base_recip[t] = recip;
          break;
        case PACKED: {
          const unsigned d_shift[4] = {0, 18, 20, 24};
          const unsigned rd_shift[4] = {0, 25, 27, 31};
          const unsigned W = w[t];
          // Odd primes differ by even amounts, so half the difference is stored and 7 bits reach
          // up to 254. Every row of a unit is relative to the same base, not to the row before it.
          p = base[t] + 2 * ((W >> d_shift[group]) & 0x7f);
          // Reciprocals shrink as primes grow, so this difference is subtracted.
          recip = base_recip[t] - (W >> rd_shift[group]);
          slot = W & ((1u << d_shift[group]) - 1);
          // the decoded last prime of a unit is the base of the next one
          if (in_unit == unit_len - 1) next_base[t] = p, next_recip[t] = recip;
          break;
        }
      }
      ASSERT_EQ(p, want_p) << "thread " << t;
      ASSERT_EQ(recip, want_recip) << "thread " << t;
      ASSERT_LT(recip, 1u << 31);
      ASSERT_EQ(slot, 0u) << "thread " << t;
    }
    // In group 1, rows 1 to 3 after the leader decode against the leader, then row 3 becomes the
    // base of rows 4 to 6.
    if (ref.kind == PACKED) {
      if (in_unit == unit_len - 1) base = next_base, base_recip = next_recip;
      in_unit = (in_unit + 1) % unit_len;
    }
    offset += ref.bytes;
  }
  EXPECT_EQ(offset, tab.pinfo_used);
  // Indices 0 to 4 are 2, 3, 5, 7 and 11, which divide 4620 and are not sieved. The second int of
  // each pair depends on the exponent and is not compared here.
  for (int i = 5; i < tab.v; i++) ASSERT_EQ((unsigned)tab.rowinfo[GS_ROWINFO_PAIRS + 2 * i], tab.primes[i]) << i;
}

TEST(GpuSieveSetup, EveryRowDecodesToThePrimeList) {
  for (unsigned n : {0u, 1u, 4u, 25u, 27u, 30u, 48u, 49u, 53u, 317u, 318u, 322u, 4202u}) check_rows_decode(n);
}

// -------------------------------------------------------- gpusieve_init

class GpuSieveInit : public CpuDevice {
 protected:
  void SetUp() override {
    CpuDevice::SetUp();
    // gpusieve_init does nothing once it has run, so its state must be dropped for each test to
    // get a real set-up.
    gpusieve_forget_state();
    m.reset(new mystuff_t());
    m->verbosity = 1;
    m->gpu_sieve_size = 1 << 20;
    m->gpu_sieve_primes = 5000;
  }
  void TearDown() override {
    gpusieve_forget_state();
    CpuDevice::TearDown();
  }
  std::unique_ptr<mystuff_t> m;
};

TEST_F(GpuSieveInit, BuildsUploadsAndReports) {
  stdout_capture cap;
  gpusieve_init(m.get());
  const std::string out = cap.end();
  EXPECT_EQ(out, "  GPUSievePrimes (adjusted) 4918\n  GPUsieve minimum exponent 47712\n");
  EXPECT_EQ(m->gpu_sieve_primes, 4918);
  EXPECT_EQ(m->gpu_sieve_min_exp, reference_primes(4918).back() + 1);
  // (4918 - 54) / 256 = 19 rows.
  EXPECT_EQ(primes_per_thread, 19u);
  ASSERT_NE(m->d_sieve_bits, nullptr);
  ASSERT_NE(m->d_pinfo, nullptr);
  ASSERT_NE(m->d_rowinfo, nullptr);

  gs_tables want(19);
  std::vector<unsigned char> pinfo(want.pinfo_used);
  ASSERT_EQ(cudaMemcpy(pinfo.data(), m->d_pinfo, pinfo.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  // the special-prime slots are never read before CalcBitToClear writes them
  EXPECT_TRUE(std::equal(pinfo.begin() + 1024, pinfo.end(), want.pinfo.begin() + 1024));
  std::vector<int> rowinfo(want.rowinfo.size());
  ASSERT_EQ(cudaMemcpy(rowinfo.data(), m->d_rowinfo, rowinfo.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  for (unsigned r = 0; r < 19; r++)
    for (int a : {GS_ROWINFO_OFFSET, GS_ROWINFO_FIRST_INDEX, GS_ROWINFO_STRIDE, GS_ROWINFO_MASK})
      EXPECT_EQ(rowinfo[a + r], want.rowinfo[a + r]);
  for (int i = 5; i < 4918; i++)
    ASSERT_EQ(rowinfo[GS_ROWINFO_PAIRS + 2 * i], want.rowinfo[GS_ROWINFO_PAIRS + 2 * i]) << "prime index " << i;

  // a second call does nothing and prints nothing
  unsigned char *bits = m->d_sieve_bits;
  // 310 is itself an accepted value, so the silence and the unchanged bit array pointer are what
  // show that nothing was rebuilt.
  m->gpu_sieve_primes = 310;
  stdout_capture cap2;
  gpusieve_init(m.get());
  EXPECT_EQ(cap2.end(), "");
  EXPECT_EQ(m->gpu_sieve_primes, 310);
  EXPECT_EQ(m->d_sieve_bits, bits);
}

TEST_F(GpuSieveInit, SilentAtVerbosityZero) {
  m->verbosity = 0;
  m->gpu_sieve_primes = 0;
  stdout_capture cap;
  gpusieve_init(m.get());
  EXPECT_EQ(cap.end(), "");
  EXPECT_EQ(m->gpu_sieve_primes, 54);
  EXPECT_EQ(m->gpu_sieve_min_exp, 252u);
  EXPECT_EQ(primes_per_thread, 0u);
}

TEST_F(GpuSieveInit, FailedCudaCallEndsWithStatus255) {
  // The threadsafe style re-executes the test program for each death test, so the child runs SetUp
  // again before its statement.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  m->verbosity = 0;
  const struct {
    // The knob names the call, which occurrence of it fails and the error code returned:
    // Malloc:2:2 makes the second allocation report error 2.
    const char *fail;
    const char *message;
  } cases[] = {
      {"Malloc:1:2", "gpusieve\\(1288\\) : CUDA Runtime API error 2: out of memory\\.\n"},
      {"Malloc:2:2", "gpusieve\\(1579\\) : CUDA Runtime API error 2: out of memory\\.\n"},
      {"Memcpy:1:1", "gpusieve\\(1580\\) : CUDA Runtime API error 1: invalid argument\\.\n"},
      {"Malloc:3:2", "gpusieve\\(1583\\) : CUDA Runtime API error 2: out of memory\\.\n"},
      {"Memcpy:2:1", "gpusieve\\(1584\\) : CUDA Runtime API error 1: invalid argument\\.\n"},
  };
  for (const auto &c : cases) {
    // The child reaches exit(0) only if gpusieve_init returns, and that status fails the check for
    // 255.
    EXPECT_EXIT(
        {
          cpudev_knobs k;
          k.fail = c.fail;
          reset_cpu_device(k);
          gpusieve_init(m.get());
          exit(0);
        },
        ::testing::ExitedWithCode(255), c.message)
        << c.fail;
  }
}

TEST_F(GpuSieveInit, DeclinedCachePreferenceLeavesNoPendingError) {
  cpudev_knobs k;
  // 801 is the CUDA code for an unsupported operation; unlike the failures above, it must not end
  // the program.
  k.fail = "DeviceSetCacheConfig:1:801";
  reset(k);
  m->verbosity = 0;
  gpusieve_init(m.get());
  // cudaGetLastError would still report the declined call here if gpusieve_init had left its error
  // uncollected.
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_NE(m->d_rowinfo, nullptr);
}
