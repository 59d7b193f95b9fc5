// The GPU-sieve class launchers: chunking, the class statistics, the
// shared-memory check and the factors found, against GMP.
#include <gmp.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "kernels/tf_class_gpusieve.h"
#include "sieve/gpusieve.h"
#include "tests/support/cpu_device.h"
#include "tests/support/repunit_mod.h"
#include "tests/support/stdout_capture.h"

namespace {

// R[23]3300019 has the factor 2·154734387·3300019 + 1 (between 2^49 and 2^50).
const int kBase = 23;
const unsigned kExp = 3300019;
const unsigned long long kFactorK = 154734387ull;
// R[4]60000359 has the factor 2·49800298386·60000359 + 1 (below 2^63), far
// enough up for a whole chunk of 2^20 candidates below it.
const int kBigBase = 4;
const unsigned kBigExp = 60000359;
const unsigned long long kBigK = 49800298386ull;

typedef int (*launcher_t)(unsigned long long, unsigned long long, mystuff_t *);

// The k of the class from k_min (in the class) to k_last whose f = 2·k·exp + 1
// divides base^exp - 1 (|base|^exp ≡ ±1 by the sign), by GMP.
std::vector<unsigned long long> exact_factor_ks(int base, unsigned exp, unsigned long long k_min,
                                                unsigned long long k_last) {
  std::vector<unsigned long long> ks;
  mpz_t f, b, r, kk;
  mpz_inits(f, b, r, kk, NULL);
  mpz_set_ui(b, (unsigned long)(base < 0 ? -base : base));
  for (unsigned long long k = k_min; k <= k_last; k += CLASS_COUNT) {
    mpz_set_ui(kk, k);
    mpz_mul_ui(f, kk, 2ul * exp);
    mpz_add_ui(f, f, 1);
    mpz_powm_ui(r, b, exp, f);
    if (base > 0 ? mpz_cmp_ui(r, 1) == 0 : (mpz_add_ui(r, r, 1), mpz_cmp(r, f) == 0)) ks.push_back(k);
  }
  mpz_clears(f, b, r, kk, NULL);
  return ks;
}

unsigned long long factor_of(const unsigned *res, int i) {
  EXPECT_EQ(res[3 * i + 1], 0u);
  return ((unsigned long long)res[3 * i + 2] << 32) | res[3 * i + 3];
}

class GpuSieveLauncher : public CpuDevice {
 protected:
  void SetUp() override { SetUpWith(cpudev_knobs(), 82486, 8192); }
  void SetUpWith(cpudev_knobs k, int gpu_sieve_primes, int process_size) {
    reset_cpu_device(k);
    gpusieve_forget_state();
    gs_forget_device_limits();
    m.reset(new mystuff_t());
    m->mode = RUN_MODE_SIMPLE_SELFTEST;
    m->verbosity = 0;
    m->base = kBase;
    m->exp = kExp;
    m->bit_min = 49;
    m->stage_bit_max = 50;
    m->gpu_sieve_size = 1 << 20;
    m->gpu_sieve_primes = gpu_sieve_primes;
    m->gpu_sieve_process_size = process_size;
    m->max_shared_mem_per_mp = 65536;
    strcpy(m->progress_header, "header");
    strcpy(m->progress_format, "status");
    m->status_header_countdown = 1;
    ASSERT_EQ(cudaMalloc((void **)&m->d_RES, RES_WORDS * 4), cudaSuccess);
    ASSERT_EQ(cudaMemset(m->d_RES, 0x77, RES_WORDS * 4), cudaSuccess);
    m->h_RES = host_res;
    gpusieve_init(m.get());
    ASSERT_LE(m->gpu_sieve_min_exp, kExp);
  }
  void TearDown() override {
    gpusieve_forget_state();
    gs_forget_device_limits();
    CpuDevice::TearDown();
  }
  // the first k of the known factor's class at or above k
  static unsigned long long class_k(unsigned long long k) {
    return k + ((kFactorK % CLASS_COUNT) + CLASS_COUNT - k % CLASS_COUNT) % CLASS_COUNT;
  }
  std::unique_ptr<mystuff_t> m;
  unsigned host_res[RES_WORDS];
};

}  // namespace

TEST_F(GpuSieveLauncher, ChunksBlocksAndTheFactorFound) {
  m->base = kBigBase;
  m->exp = kBigExp;
  m->bit_min = 62;
  m->stage_bit_max = 63;
  const unsigned long long kFactorK = kBigK;
  const unsigned long long chunk = (1ull << 20) * CLASS_COUNT;  // k span of one chunk
  const struct {
    const char *what;
    unsigned long long k_min, k_max;
    int blocks;       // launch_count: blocks of 8192 bits over all chunks
    bool has_factor;  // the known factor lies among the tested candidates
  } cases[] = {
      {"single candidate", kFactorK, kFactorK, 1, true},
      {"factor in the rounded last block, above k_max", kFactorK - 4620ull * 100, kFactorK - 4620ull * 50, 1, true},
      {"factor just past the rounded last block", kFactorK - 4620ull * 8192, kFactorK - 4620ull * 8191, 1, false},
      {"two blocks", kFactorK - 4620ull * 8192, kFactorK, 2, true},
      {"a full chunk, then one block", kFactorK - chunk, kFactorK, 128 + 1, true},
      {"a full chunk ending just below the factor", kFactorK - chunk, kFactorK - 4620, 128, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const int found = tf_class_95_gs(c.k_min, c.k_max, m.get());
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(m->launch_count, c.blocks);
    EXPECT_EQ(m->wait_percent, WAIT_GPU_SIEVE);
    EXPECT_GE(m->class_ms, 1u);
    const unsigned long long k_last = c.k_min + 4620ull * ((unsigned long long)c.blocks * 8192 - 1);
    const std::vector<unsigned long long> ks = exact_factor_ks(kBigBase, kBigExp, c.k_min, k_last);
    ASSERT_EQ(found, (int)ks.size());
    EXPECT_EQ((int)host_res[0], found);
    EXPECT_EQ(ks.size() == 1 && ks[0] == kFactorK, c.has_factor);
    for (int i = 0; i < found && i < RES_MAX_FACTORS; i++)
      EXPECT_EQ(factor_of(host_res, i), 2ull * kBigExp * ks[i] + 1);
  }
}

TEST_F(GpuSieveLauncher, EveryWidthFindsTheFactor) {
  const launcher_t launchers[] = {tf_class_64_gs, tf_class_75_gs, tf_class_95_gs};
  const unsigned long long k_min = kFactorK - 4620ull * 20000;
  const unsigned long long k_max = kFactorK + 4620ull * 5000;
  const std::vector<unsigned long long> ks = exact_factor_ks(kBase, kExp, k_min, k_min + 4620ull * (4 * 8192 - 1));
  ASSERT_EQ(ks.size(), 1u);
  for (launcher_t launch : launchers) {
    ASSERT_EQ(launch(k_min, k_max, m.get()), 1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(m->launch_count, 4);
    EXPECT_EQ(factor_of(host_res, 0), 2ull * kExp * kFactorK + 1);
  }
}

TEST_F(GpuSieveLauncher, NegativeBaseFactor) {
  // R[-3]2138551 has the factor 2·3·2138551 + 1 = 12831307 (|b|^p ≡ f - 1)
  m->base = -3;
  m->exp = 2138551;
  m->bit_min = 23;
  const launcher_t launchers[] = {tf_class_64_gs, tf_class_75_gs, tf_class_95_gs};
  const std::vector<unsigned long long> ks = exact_factor_ks(-3, 2138551, 3, 3 + 4620ull * 8191);
  ASSERT_GE(ks.size(), 1u);
  EXPECT_EQ(ks[0], 3u);
  for (launcher_t launch : launchers) {
    ASSERT_EQ(launch(3, 3 + 4620ull * 100, m.get()), (int)ks.size());
    EXPECT_EQ(factor_of(host_res, 0), 12831307u);
  }
}

// f = 2p + 1 = b - 1 (prime, above every sieving prime) satisfies
// b^p = 1 (mod f) for every p, but R[b]p = p (mod f): none of the three
// widths reports it, for b and for the negative base with the same b - 1.
// What the class does report divides R[b]p itself, computed exactly.
TEST_F(GpuSieveLauncher, FactorOfBaseMinusOneIsNotReported) {
  const unsigned exp = kBigExp;
  const unsigned long long f = 2ull * exp + 1;
  const launcher_t launchers[] = {tf_class_64_gs, tf_class_75_gs, tf_class_95_gs};
  m->exp = exp;
  m->bit_min = 26;
  m->stage_bit_max = 27;
  for (int base : {(int)(f + 1), -(int)(f - 1)}) {
    SCOPED_TRACE(base);
    m->base = base;
    ASSERT_EQ(exact_factor_ks(base, exp, 1, 1), std::vector<unsigned long long>{1});  // b^p = 1 (mod f)
    ASSERT_NE(repunit_mod(base, exp, f), 0u);
    for (launcher_t launch : launchers) {
      const int found = launch(1, 1 + 4620ull * 8191, m.get());
      EXPECT_EQ(cudaGetLastError(), cudaSuccess);
      EXPECT_EQ((int)host_res[0], found);
      for (int i = 0; i < found && i < RES_MAX_FACTORS; i++) {
        const unsigned long long g = factor_of(host_res, i);
        EXPECT_NE(g, f);
        EXPECT_EQ(repunit_mod(base, exp, g), 0u) << g;
      }
    }
  }
}

TEST_F(GpuSieveLauncher, ClassBeyondTheStageCompletesEmpty) {
  // a stage of fewer than CLASS_COUNT values of k: the upper classes begin
  // past its end and find nothing, without a launch error
  stdout_capture cap;
  m->mode = RUN_MODE_FULL_SELFTEST;
  EXPECT_EQ(tf_class_95_gs(kFactorK, kFactorK - 1, m.get()), 0);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(m->launch_count, 0);
  EXPECT_EQ(m->wait_percent, WAIT_GPU_SIEVE);
  EXPECT_EQ(host_res[0], 0u);
  const std::string out = cap.end();
  EXPECT_NE(out.find("status"), std::string::npos) << "the progress line is still printed";
}

TEST_F(GpuSieveLauncher, ReportsTheFactorLine) {
  stdout_capture cap;
  m->mode = RUN_MODE_FULL_SELFTEST;
  m->verbosity = 3;
  EXPECT_EQ(tf_class_75_gs(kFactorK, kFactorK, m.get()), 1);
  const std::string out = cap.end();
  EXPECT_NE(out.find("shared_mem_required = 8232 bytes\n"), std::string::npos) << out;
  EXPECT_NE(out.find("R[23]3300019 has a factor: 1021252834106707\n"), std::string::npos) << out;
}

namespace {
TQ_CPU_KERNEL(trapping_kernel, (unsigned *out)) {
  if (th.tid() == 5) __trap();
  out[th.tid()] = 1;
}
}  // namespace

// A class whose read-back of the result buffer fails reports no factors:
// the count of the class before, which found one, must not come back as new
// factor lines.  The error stays pending for the stage driver's check.
TEST_F(GpuSieveLauncher, FailedReadBackReportsNoStaleFactors) {
  const unsigned long long next_k = kFactorK + 4620, next_k_max = kFactorK + 4620ull * 100;
  ASSERT_TRUE(exact_factor_ks(kBase, kExp, next_k, next_k + 4620ull * 8191).empty());
  const struct {
    const char *what;
    const char *fail;    // injected failures of the CPU device
    bool trap;           // a kernel faults between the two classes
    cudaError_t pending;
  } cases[] = {
      // the set-up copies the sieve's two tables; the first class reads
      // back with the third copy, the second class with the fourth
      {"the read-back fails once", "Memcpy:4:999", false, cudaErrorUnknown},
      {"the device has faulted", "", true, cudaErrorIllegalInstruction},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    cpudev_knobs k;
    k.fail = c.fail;
    SetUpWith(k, 82486, 8192);
    m->mode = RUN_MODE_FULL_SELFTEST;
    ASSERT_EQ(tf_class_95_gs(kFactorK, kFactorK, m.get()), 1);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(factor_of(host_res, 0), 2ull * kExp * kFactorK + 1);
    if (c.trap) {
      TQ_LAUNCH(trapping_kernel, 1, 32, 0, 0, (unsigned *)m->d_sieve_bits);
      cudaDeviceSynchronize();
    }
    stdout_capture cap;
    EXPECT_EQ(tf_class_95_gs(next_k, next_k_max, m.get()), 0);
    const std::string out = cap.end();
    EXPECT_EQ(cudaGetLastError(), c.pending);
    EXPECT_EQ(host_res[0], 0u);
    EXPECT_EQ(out.find("has a factor"), std::string::npos) << out;
    EXPECT_NE(out.find("status"), std::string::npos) << "the progress line is still printed";
  }
}

TEST_F(GpuSieveLauncher, SharedMemoryPerMultiprocessorAtTheLimit) {
  // 8192 bits with 82486 primes: 8192·4·22 % = 7208 bytes, 8232 with the allowance
  EXPECT_EQ(gs_shared_mem_required(8192, 82486), 7208);
  m->max_shared_mem_per_mp = 8232;
  EXPECT_EQ(tf_class_95_gs(kFactorK, kFactorK, m.get()), 1);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dup2(2, 1);
        m->max_shared_mem_per_mp = 8231;
        tf_class_95_gs(kFactorK, kFactorK, m.get());
        exit(0);
      },
      ::testing::ExitedWithCode(1),
      "ERROR: Not enough shared memory available!\n"
      "       Need 8232 bytes\n"
      "       You can lower GPUSieveProcessSize or increase GPUSievePrimes to lower\n"
      "       the amount of shared memory needed\n");
}

TEST(GpuSieveLauncherSharedMemory, RequirementTable) {
  const struct {
    int process, primes, bytes;
  } cases[] = {{16384, 82486, 14417}, {16384, 54, 32768}, {16384, 310, 24903}, {16384, 1845, 24903},
               {16384, 1846, 19660}, {16384, 21813, 19660}, {16384, 21814, 15728}, {16384, 67893, 15728},
               {16384, 67894, 14417}, {32768, 54, 65536}, {8192, 1075766, 7208}};
  for (const auto &c : cases) EXPECT_EQ(gs_shared_mem_required(c.process, c.primes), c.bytes) << c.primes;
}

class GpuSieveLauncherOptIn : public GpuSieveLauncher {
 protected:
  void SetUp() override {}
  // 32768 bits with 54 primes: 65536 bytes of survivor list, 66560 in all,
  // beyond the 49152 bytes a block gets without opting in
  void with_optin(int optin, const char *fail = "") {
    cpudev_knobs k;
    k.shared_per_mp = 100000;
    k.shared_per_block = 49152;
    k.shared_per_block_optin = optin;
    k.fail = fail;
    SetUpWith(k, 54, 32768);
    m->max_shared_mem_per_mp = 100000;
  }
};

TEST_F(GpuSieveLauncherOptIn, OptsInUpToTheDeviceLimit) {
  with_optin(66560);
  const unsigned long long k_min = kFactorK - 4620ull * 33000;
  EXPECT_EQ(tf_class_64_gs(k_min, kFactorK, m.get()), 1);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(m->launch_count, 2);
  EXPECT_EQ(factor_of(host_res, 0), 2ull * kExp * kFactorK + 1);
}

TEST_F(GpuSieveLauncherOptIn, OptsInOnceForTheRun) {
  // a second opt-in would fail: the classes after the first must not ask the
  // device again
  with_optin(66560, "FuncSetAttribute:2:1");
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tf_class_64_gs(kFactorK, kFactorK, m.get()), 1);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
}

TEST_F(GpuSieveLauncherOptIn, OneByteBeyondThePerBlockLimitEndsTheRun) {
  with_optin(66559);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dup2(2, 1);
        tf_class_64_gs(kFactorK, kFactorK, m.get());
        exit(0);
      },
      ::testing::ExitedWithCode(1),
      "ERROR: Not enough shared memory available per block!\n"
      "       Need 66560 bytes, a block may use at most 66559 bytes\n");
}

TEST(GpuSieveLauncherChunks, BlocksAndCandidatesOfAChunk) {
  const unsigned long long size = 1 << 20;
  const struct {
    unsigned long long k, k_max;
    int process;
    int blocks;
    unsigned long long numk;
  } cases[] = {
      {1000, 1000, 8192, 1, 8192},                                         // one candidate, one block
      {1000, 1000 + 4620ull * 8191, 8192, 1, 8192},                        // exactly one block
      {1000, 1000 + 4620ull * 8192, 8192, 2, 16384},                       // one more: rounded up
      {1000, 1000 + 4620ull * 8192 + 4619, 32768, 1, 32768},               // k_max between candidates
      {7, 7 + 4620ull * (size - 2), 16384, 64, size},                      // just below a full chunk
      {7, 7 + 4620ull * (size - 1), 16384, 64, size},                      // a full chunk
      {7, 7 + 4620ull * size, 16384, 64, size + 1},                        // more than a chunk
      {0, ~0ull, 8192, 128, ~0ull / 4620 + 1},                             // no overflow near 2^64
  };
  for (const auto &c : cases) {
    unsigned long long numk = 0;
    EXPECT_EQ(gs_chunk_blocks(c.k, c.k_max, (int)size, c.process, &numk), c.blocks) << c.k_max;
    EXPECT_EQ(numk, c.numk) << c.k_max;
  }
}
