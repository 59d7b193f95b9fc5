// Stages and self-test cases through the real CPU-sieve launchers on the CPU
// device: known prime factors of R[10]p are found and judged.
#include <gtest/gtest.h>

#include <string>

#include "engine/tf.h"
#include "engine/tf_seam.h"
#include "engine_support.h"
#include "sieve/sieve.h"

namespace {

// q = 2kp + 1 prime with 10^p = 1 (mod q), checked in the test below
struct known_factor {
  unsigned int exp;
  unsigned long long k;
  unsigned long long q;
  int bit_min;  // q lies between 2^bit_min and 2^(bit_min + 1)
};

const known_factor kFactors[] = {
    {50101, 8841, 885885883ULL, 29},
    {50207, 189192, 18997525489ULL, 34},
    {50329, 9560, 962290481ULL, 29},
    {50383, 48906, 4928061997ULL, 32},
};

// Square-and-multiply from the lowest bit of e up: for e = 5 (binary 101) it multiplies x and x^4
// into r. With e = 0 the result is 1; q must not be 0.
unsigned long long pow_mod(unsigned long long x, unsigned long long e, unsigned long long q)
{
  // Both values stay below q, so a product of two 64-bit residues fits in 128 bits before it is
  // reduced.
  unsigned __int128 r = 1, b = x % q;
  for (; e != 0; e >>= 1) {
    if (e & 1) r = r * b % q;
    b = b * b % q;
  }
  return (unsigned long long)r;
}

class TfOnDevice : public engine_fixture {
 protected:
  void SetUp() override
  {
    engine_fixture::SetUp();
    tf_seam_reset();
    // SetUp runs before each test, but the static flag outlives the fixture objects, so the sieve
    // tables are set up once per process.
    static bool sieve_ready = false;
    if (!sieve_ready) {
      sieve_init();
      sieve_ready = true;
    }
    m->num_streams = 2;
    m->cpu_streams = 2;
    m->threads_per_grid = 1024;
    m->sieve_primes = 5000;
    m->sieve_primes_adjust = 0;
    m->sieve_primes_min = 2000;
    m->sieve_primes_max = 200000;
    m->sieve_primes_adjust_max = 200000;
    m->allow_sleep = 0;
    m->checkpoints = 0;
    m->progress_header[0] = '\0';
    m->progress_format[0] = '\0';
    for (int i = 0; i < m->num_streams; i++) {
      ASSERT_EQ(cudaStreamCreate(&m->stream[i]), cudaSuccess);
      ASSERT_EQ(cudaMalloc((void **)&m->d_ktab1[i], m->threads_per_grid * sizeof(unsigned int)), cudaSuccess);
    }
    // Host buffers are shared out over both kinds of stream, so there are 2 + 2 = 4 of them
    // against 2 device buffers.
    for (int i = 0; i < m->num_streams + m->cpu_streams; i++)
      ASSERT_EQ(cudaHostAlloc((void **)&m->h_ktab[i], m->threads_per_grid * sizeof(unsigned int), 0), cudaSuccess);
    ASSERT_EQ(cudaHostAlloc((void **)&m->h_RES, RES_WORDS * sizeof(unsigned int), 0), cudaSuccess);
    ASSERT_EQ(cudaMalloc((void **)&m->d_RES, RES_WORDS * sizeof(unsigned int)), cudaSuccess);
  }
  void TearDown() override
  {
    // The counts and pointers are read through m, so the buffers are released before the base
    // TearDown.
    if (m != nullptr) {
      for (int i = 0; i < m->num_streams; i++) {
        cudaStreamDestroy(m->stream[i]);
        cudaFree(m->d_ktab1[i]);
      }
      for (int i = 0; i < m->num_streams + m->cpu_streams; i++) cudaFreeHost(m->h_ktab[i]);
      cudaFreeHost(m->h_RES);
      cudaFree(m->d_RES);
    }
    engine_fixture::TearDown();
  }
  // Narrows the stage to the single bit level holding f.q; for 885885883 that is 2^29 to 2^30.
  void set_case(const known_factor &f)
  {
    m->base = 10;
    m->exp = f.exp;
    m->bit_min = f.bit_min;
    m->bit_max = f.bit_min + 1;
    m->stage_bit_max = f.bit_min + 1;
  }
};

}  // namespace

TEST_F(TfOnDevice, FactorsAreWhatTheTestsClaim)
{
  for (const known_factor &f : kFactors) {
    EXPECT_EQ(f.q, 2 * f.k * f.exp + 1);
    EXPECT_EQ(pow_mod(10, f.exp, f.q), 1u) << f.q;
    // 63 minus the leading zeros is the floor of log2: 885885883 has 34 leading zeros, which gives
    // 29.
    EXPECT_EQ(63 - __builtin_clzll(f.q), f.bit_min) << f.q;
  }
}

TEST_F(TfOnDevice, SelftestCasesPassOnEveryCpuSieveKernel)
{
  for (int mode : {RUN_MODE_SIMPLE_SELFTEST, RUN_MODE_FULL_SELFTEST}) {
    m->mode = mode;
    for (const known_factor &f : kFactors) {
      set_case(f);
      for (int kernel : {KERNEL_64BIT_MUL32, KERNEL_75BIT_MUL32, KERNEL_95BIT_MUL32}) {
        SCOPED_TRACE(f.q);
        SCOPED_TRACE(kernel);
        stdout_capture cap;
        // The class must be the one that holds k, or the factor cannot turn up: k = 8841 lies in
        // class 8841 - 4620 = 4221.
        int r = tf(m, (int)(f.k % CLASS_COUNT), f.k, kernel);
        std::string out = cap.end();
        EXPECT_EQ(r, TF_SELFTEST_PASSED) << out;
        if (mode == RUN_MODE_SIMPLE_SELFTEST) {
          EXPECT_EQ(out, "");
        }
      }
    }
  }
}

TEST_F(TfOnDevice, SelftestCaseWithTheWrongKnownFactorFails)
{
  m->mode = RUN_MODE_SIMPLE_SELFTEST;
  const known_factor &f = kFactors[1];
  set_case(f);
  // the class of k + 4620 is the same; its factor is not the one found
  stdout_capture cap;
  // The run still finds 18997525489 from k = 189192, but the hint 193812 stands for 19461438169,
  // so the verdict is a wrong factor rather than none found.
  int r = tf(m, (int)(f.k % CLASS_COUNT), f.k + CLASS_COUNT, KERNEL_64BIT_MUL32);
  std::string out = cap.end();
  EXPECT_EQ(r, TF_SELFTEST_WRONG_FACTOR);
  EXPECT_NE(out.find("ERROR: selftest failed for R[10]50207!\n"), std::string::npos) << out;
}

TEST_F(TfOnDevice, NormalStageFindsTheFactor)
{
  const known_factor &f = kFactors[0];
  set_case(f);
  stdout_capture cap;
  int r = tf(m, 0, 0, KERNEL_AUTO);
  std::string out = cap.end();
  // A lower bound, because the table vouches for one factor and does not rule out others in the
  // same bit level.
  EXPECT_GE(r, 1);
  EXPECT_NE(out.find("R[10]50101 has a factor: 885885883\n"), std::string::npos) << out;
  EXPECT_EQ(m->classes_done, 960);
}
