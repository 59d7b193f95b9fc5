// Tests of the CPU-sieve class launchers on the CPU device: real classes
// with known factors (checked with GMP) through pipelines of several shapes,
// the table hand-over between host and streams, empty classes, factors past
// the stage's last k, stream errors, and the pure rules of the pipeline
// (SievePrimes adjustment, sleep interval, waiting share).
#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kernels/tf_class_cpusieve.h"
#include "kernels/tf_report.h"
#include "sieve/sieve.h"
#include "tests/support/cpu_device.h"
#include "tests/support/repunit_mod.h"
#include "tests/support/stdout_capture.h"

typedef unsigned __int128 u128;

namespace {

typedef int (*launcher_t)(unsigned long long, unsigned long long, mystuff_t *);

// b^exp ≡ 1 (mod f), computed with GMP.
bool divides_repunit(int base, unsigned int exp, u128 f) {
  mpz_t b, m, r;
  mpz_inits(b, m, r, NULL);
  mpz_set_si(b, base);
  mpz_set_ui(m, (unsigned long)(f >> 64));
  mpz_mul_2exp(m, m, 64);
  mpz_add_ui(m, m, (unsigned long)(unsigned long long)f);
  mpz_powm_ui(r, b, exp, m);
  const bool one = mpz_cmp_ui(r, 1) == 0;
  mpz_clears(b, m, r, NULL);
  return one;
}

std::string to_decimal(u128 v) {
  std::string s;
  do {
    s.insert(s.begin(), (char)('0' + (int)(v % 10)));
    v /= 10;
  } while (v != 0);
  return s;
}

// Watches the pipeline: which host table each stream copied last, and
// whether a table about to be filled still has a copy pending.
struct Watch {
  mystuff_t *m = nullptr;
  int held[NUM_STREAMS_MAX];
  int fills = 0, dispatches = 0, refilled_while_pending = 0, pending_seen = 0;
  void reset(mystuff_t *ms) {
    m = ms;
    for (int &h : held) h = -1;
    fills = dispatches = refilled_while_pending = pending_seen = 0;
  }
  static void before_fill(void *ctx, int table) {
    Watch *w = static_cast<Watch *>(ctx);
    w->fills++;
    for (int s = 0; s < w->m->num_streams; s++) {
      const cudaError_t q = cudaStreamQuery(w->m->stream[s]);
      if (q != cudaSuccess) w->pending_seen++;
      if (w->held[s] == table && q != cudaSuccess) w->refilled_while_pending++;
    }
  }
  static void after_dispatch(void *ctx, int stream, int table) {
    Watch *w = static_cast<Watch *>(ctx);
    w->dispatches++;
    w->held[stream] = table;
  }
};

struct Outcome {
  int count = 0;
  int launch_count = 0;
  float wait_percent = 0;
  std::vector<u128> factors;  // sorted
  std::string console;
};

class CpuSieveLauncher : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sieve_init(); }

  void TearDown() override {
    cs_observer = cs_observer_t{NULL, NULL, NULL};
    reset_cpu_device();
  }

  // A fresh device with these settings and the resources of the pipeline.
  void rig(int num_streams, int cpu_streams, int threads_per_grid, unsigned delay_us = 0,
           const std::string &fail = "") {
    cpudev_knobs k;
    k.delay_us = delay_us;
    k.fail = fail;
    reset_cpu_device(k);
    m.reset(new mystuff_t());
    m->num_streams = num_streams;
    m->cpu_streams = cpu_streams;
    m->threads_per_grid = threads_per_grid;
    for (int i = 0; i < num_streams; i++) ASSERT_EQ(cudaStreamCreate(&m->stream[i]), cudaSuccess);
    const size_t bytes = (size_t)threads_per_grid * sizeof(unsigned int);
    for (int i = 0; i < num_streams + cpu_streams; i++)
      ASSERT_EQ(cudaHostAlloc((void **)&m->h_ktab[i], bytes, cudaHostAllocDefault), cudaSuccess);
    for (int i = 0; i < num_streams; i++) ASSERT_EQ(cudaMalloc((void **)&m->d_ktab1[i], bytes), cudaSuccess);
    ASSERT_EQ(cudaHostAlloc((void **)&m->h_RES, RES_WORDS * 4, cudaHostAllocDefault), cudaSuccess);
    ASSERT_EQ(cudaMalloc((void **)&m->d_RES, RES_WORDS * 4), cudaSuccess);
    m->sieve_primes = 25000;
    m->sieve_primes_adjust = 0;
    m->sieve_primes_adjust_max = 200000;
    m->sieve_primes_min = 2000;
    m->sieve_primes_max = 200000;
    m->mode = RUN_MODE_FULL_SELFTEST;  // console output only
    m->print_mode = PRINT_MODE_FULL;
    m->status_header_countdown = 1000000;
    m->classes_needed = 960;
    m->classes_done = 1;
    snprintf(m->progress_format, sizeof m->progress_format, "class %%C tables done");
    snprintf(m->progress_header, sizeof m->progress_header, "header");
    watch.reset(m.get());
    cs_observer = cs_observer_t{Watch::before_fill, Watch::after_dispatch, &watch};
  }

  Outcome run(launcher_t launcher, int base, unsigned int exp, int bit_min, unsigned long long k_min,
              unsigned long long k_max) {
    m->base = base;
    m->exp = exp;
    m->bit_min = bit_min;
    m->current_class = (int)(k_min % CLASS_COUNT);
    stdout_capture console;
    sieve_init_class(exp, k_min, m->sieve_primes);
    Outcome o;
    o.count = launcher(k_min, k_max, m.get());
    o.console = console.end();
    o.launch_count = m->launch_count;
    o.wait_percent = m->wait_percent;
    for (int i = 0; i < std::min(o.count, RES_MAX_FACTORS); i++)
      o.factors.push_back(((u128)m->h_RES[3 * i + 1] << 64) | ((u128)m->h_RES[3 * i + 2] << 32) |
                          m->h_RES[3 * i + 3]);
    std::sort(o.factors.begin(), o.factors.end());
    return o;
  }

  std::unique_ptr<mystuff_t> m;
  Watch watch;
};

struct KnownFactor {
  int base;
  unsigned int exp;
  unsigned long long k;  // the factor is 2·k·exp + 1
  int bit_min;
  int before, after;  // class candidates (bits) before and after the factor's
};

const KnownFactor kKnown[] = {
    {23, 3300019, 6, 25, 0, 60000},
    {23, 3300019, 154734387, 49, 30000, 30000},
    {3, 60000359, 1, 26, 0, 60000},
};

struct Shape {
  int num_streams, cpu_streams;
  unsigned delay_us;
  int allow_sleep;
};

const Shape kShapes[] = {{1, 1, 0, 0}, {10, 5, 0, 0}, {10, 5, 300, 0}, {3, 2, 300, 1}, {1, 1, 500, 1}};

}  // namespace

// Every shape of the pipeline finds what the serial one finds, the known
// factor among them, and no host table is refilled while a copy from it is
// pending.
TEST_F(CpuSieveLauncher, PipelinesFindWhatTheSerialRunFinds) {
  const launcher_t launchers[] = {tf_class_64, tf_class_75, tf_class_95};
  for (const KnownFactor &c : kKnown) {
    const unsigned long long k_min = c.k - (unsigned long long)c.before * CLASS_COUNT;
    const unsigned long long k_max = c.k + (unsigned long long)c.after * CLASS_COUNT;
    const u128 f = (u128)2 * c.k * c.exp + 1;
    ASSERT_TRUE(divides_repunit(c.base, c.exp, f));
    for (launcher_t launcher : launchers) {
      Outcome serial;
      for (const Shape &s : kShapes) {
        SCOPED_TRACE(testing::Message() << "R[" << c.base << "]" << c.exp << " k " << c.k << " streams "
                                        << s.num_streams << "/" << s.cpu_streams << " delay " << s.delay_us);
        rig(s.num_streams, s.cpu_streams, 256, s.delay_us);
        m->allow_sleep = s.allow_sleep;
        const Outcome o = run(launcher, c.base, c.exp, c.bit_min, k_min, k_max);
        EXPECT_GE(o.count, 1);
        EXPECT_TRUE(std::find(o.factors.begin(), o.factors.end(), f) != o.factors.end());
        for (u128 g : o.factors) EXPECT_TRUE(divides_repunit(c.base, c.exp, g)) << to_decimal(g);
        EXPECT_NE(o.console.find("has a factor: " + to_decimal(f)), std::string::npos) << o.console;
        EXPECT_EQ(watch.fills, o.launch_count);
        EXPECT_EQ(watch.dispatches, o.launch_count);
        EXPECT_EQ(watch.refilled_while_pending, 0);
        EXPECT_GT(o.launch_count, 2 * s.num_streams);
        EXPECT_GE(o.wait_percent, 0.0f);
        if (&s == &kShapes[0]) {
          serial = o;
        } else {
          EXPECT_EQ(o.count, serial.count);
          EXPECT_EQ(o.launch_count, serial.launch_count);
          EXPECT_TRUE(o.factors == serial.factors);
        }
        if (s.delay_us > 0) {
          EXPECT_GT(watch.pending_seen, 0) << "the delay held no copy back";
        }
      }
    }
  }
}

// A class that begins past the stage's last k fills and launches nothing,
// but still prints its progress line.
TEST_F(CpuSieveLauncher, ClassBeyondTheLastKLaunchesNothing) {
  rig(2, 2, 256);
  m->h_RES[0] = 3;  // left by an earlier class
  const Outcome o = run(tf_class_95, 23, 3300019, 49, 4620ULL * 1000 + 6, 4620ULL * 1000);
  EXPECT_EQ(o.count, 0);
  EXPECT_EQ(o.launch_count, 0);
  EXPECT_EQ(o.wait_percent, WAIT_NOT_MEASURED);
  EXPECT_EQ(watch.fills, 0);
  EXPECT_EQ(watch.dispatches, 0);
  EXPECT_NE(o.console.find("class"), std::string::npos);
  EXPECT_EQ(o.console.find("has a factor"), std::string::npos);
}

// The last table always runs full; a factor in it past the stage's last k is
// reported like any other.
TEST_F(CpuSieveLauncher, FactorPastTheLastKInTheLastTable) {
  rig(2, 2, 1024);
  const unsigned long long k = 154734387, k_min = k - 100ULL * CLASS_COUNT;
  const Outcome o = run(tf_class_64, 23, 3300019, 49, k_min, k_min);
  EXPECT_EQ(o.launch_count, 1);
  EXPECT_EQ(o.wait_percent, WAIT_NOT_MEASURED);
  const u128 f = (u128)2 * k * 3300019 + 1;
  ASSERT_EQ(o.count, 1);
  EXPECT_TRUE(o.factors[0] == f);
  EXPECT_NE(o.console.find("R[23]3300019 has a factor: " + to_decimal(f)), std::string::npos) << o.console;
}

// With the streams slow to finish the host waits: the share is measured as
// such and SievePrimes rises by an eighth.  Each of the 11 tables waits for
// two stream operations of kSlowStreamUs each (the copy and the kernel),
// about 0.4 s in all, against well under a millisecond of sieving per table
// on an idle core; the share stays above the 6 % that raises SievePrimes
// until sieving a table of 256 candidates takes more than half a second,
// so a loaded machine (where the host's sieving stretches and the device's
// sleeps do not) cannot fail the test.
TEST_F(CpuSieveLauncher, WaitingForSlowStreamsRaisesSievePrimes) {
  const unsigned kSlowStreamUs = 20000;
  rig(1, 1, 256, kSlowStreamUs);
  m->sieve_primes_adjust = 1;
  const Outcome o = run(tf_class_95, 3, 60000359, 26, 1, 1 + 4620ULL * 12000);
  ASSERT_GT(o.launch_count, 2);
  EXPECT_GT(o.wait_percent, 6.0f);
  EXPECT_LE(o.wait_percent, 100.0f);
  EXPECT_EQ(m->sieve_primes, 25000 * 9 / 8);
}

// A stream query that reports an error ends the class instead of polling
// for ever; the error stays pending for the stage driver's check, and a
// failed read-back reports no factors of an earlier class.
TEST_F(CpuSieveLauncher, StreamErrorsEndTheClass) {
  const int kLauncherReturnBoundS = 300;
  struct Case {
    const char *fail;
    cudaError_t pending;
  };
  const Case cases[] = {{"StreamQuery:3:400", cudaErrorInvalidResourceHandle},
                        {"StreamQuery:*:400", cudaErrorInvalidResourceHandle},
                        {"Kernel:1:719", cudaErrorLaunchFailure}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fail);
    rig(2, 2, 256, 0, c.fail);
    cs_observer = cs_observer_t{NULL, NULL, NULL};  // the watch would query too
    m->h_RES[0] = 1;  // a factor left by an earlier class
    m->h_RES[1] = 0;
    m->h_RES[2] = 0;
    m->h_RES[3] = 39600229;
    auto done = std::async(std::launch::async, [&] {
      return run(tf_class_95, 23, 3300019, 25, 6, 6 + 4620ULL * 200000);
    });
    // The launcher returns at once after the error (well under a second);
    // the bound only tells a launcher that polls the failed stream for ever
    // from a machine too loaded to finish the class quickly, so it is
    // generous and stays below the test's own time limit.
    if (done.wait_for(std::chrono::seconds(kLauncherReturnBoundS)) != std::future_status::ready) {
      ADD_FAILURE() << "the launcher did not return within " << kLauncherReturnBoundS
                    << " s: it polls the failed stream for ever";
      fflush(NULL);
      _exit(1);
    }
    const Outcome o = done.get();
    EXPECT_EQ(cudaGetLastError(), c.pending);
    if (c.pending == cudaErrorLaunchFailure) {
      EXPECT_EQ(o.count, 0);
      EXPECT_EQ(o.console.find("has a factor"), std::string::npos) << o.console;
    }
  }
}

// After a kernel fault every stream query reports the fault, so the class
// ends as soon as the streams have taken their first tables, instead of
// sieving and dispatching the rest of the class into a dead device.  The
// fault stays pending for the stage driver's check, and no factor of an
// earlier class is reported again.
TEST_F(CpuSieveLauncher, KernelFaultEndsTheClassAtOnce) {
  const Shape shapes[] = {{1, 1, 0, 0}, {3, 2, 0, 0}, {10, 5, 0, 1}};
  const unsigned long long k_min = 6, k_max = 6 + 4620ULL * 200000;
  for (const Shape &s : shapes) {
    SCOPED_TRACE(testing::Message() << "streams " << s.num_streams << "/" << s.cpu_streams);
    rig(s.num_streams, s.cpu_streams, 256);
    const Outcome whole = run(tf_class_95, 23, 3300019, 25, k_min, k_max);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_GT(whole.launch_count, 4 * (s.num_streams + s.cpu_streams));

    rig(s.num_streams, s.cpu_streams, 256, 0, "Kernel:*:719");  // every kernel faults
    m->allow_sleep = s.allow_sleep;
    m->h_RES[0] = 1;  // a factor left by an earlier class
    m->h_RES[1] = 0;
    m->h_RES[2] = 0;
    m->h_RES[3] = 39600229;
    const Outcome o = run(tf_class_95, 23, 3300019, 25, k_min, k_max);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_LE(watch.dispatches, s.num_streams);
    EXPECT_LE(o.launch_count, s.num_streams + s.cpu_streams);
    EXPECT_EQ(o.count, 0);
    EXPECT_EQ(o.console.find("has a factor"), std::string::npos) << o.console;
    EXPECT_NE(o.console.find("class"), std::string::npos) << "the progress line is still printed";
  }
}

// ------------------------------------------------------ pure rules
TEST(CpuSieveLauncherRules, SievePrimesAdjustment) {
  struct Case {
    int primes;
    float wait;
    int adjust, adjust_max, min, mode;
    int want;
  };
  const int N = RUN_MODE_NORMAL, F = RUN_MODE_FULL_SELFTEST, S = RUN_MODE_SIMPLE_SELFTEST;
  const Case cases[] = {
      {25000, 6.5f, 1, 200000, 5000, N, 28125},    // more than 6 %: up an eighth
      {25000, 1.5f, 1, 200000, 5000, N, 21875},    // less than 2 %: down an eighth
      {25000, 6.0f, 1, 200000, 5000, N, 25000},    // exactly 6 %: no change
      {25000, 2.0f, 1, 200000, 5000, N, 25000},    // exactly 2 %: no change
      {25000, 4.0f, 1, 200000, 5000, N, 25000},    // in between
      {190000, 50.0f, 1, 200000, 5000, N, 200000}, // the rise stops at the cap
      {200000, 50.0f, 1, 200000, 5000, N, 200000}, // at the cap
      {30000, 50.0f, 1, 25000, 5000, N, 30000},    // above the cap: left alone
      {5000, 0.0f, 1, 200000, 5000, N, 5000},      // at the minimum
      {5500, 0.5f, 1, 200000, 5000, N, 5000},      // the fall stops at the minimum
      {25000, 6.5f, 1, 200000, 5000, F, 28125},    // the full self-test adjusts too
      {25000, 6.5f, 1, 200000, 5000, S, 25000},    // the start-up self-test does not
      {25000, 1.0f, 1, 200000, 5000, S, 25000},
      {25000, 6.5f, 0, 200000, 5000, N, 25000},    // adjusting off
      {25000, WAIT_NOT_MEASURED, 1, 200000, 5000, N, 25000},
      {25000, WAIT_GPU_SIEVE, 1, 200000, 5000, N, 25000},
      {200000, 80.0f, 1, 200000, 199000, N, 200000},
      {7, 10.0f, 1, 200000, 2, N, 7},              // 7·9/8 rounds down to 7
  };
  for (const Case &c : cases)
    EXPECT_EQ(cs_adjusted_sieve_primes(c.primes, c.wait, c.adjust, c.adjust_max, c.min, c.mode), c.want)
        << c.primes << " " << c.wait << " mode " << c.mode;
}

TEST(CpuSieveLauncherRules, SleepIntervalGrowsToItsCap) {
  const unsigned int want[] = {1000, 1500, 2250, 3375, 5062, 7593, 11389, 17083, 25624};
  unsigned int v = 1000;
  for (unsigned int w : want) {
    EXPECT_EQ(v, w);
    v = cs_next_sleep_interval(v);
  }
  for (int i = 0; i < 30; i++) v = cs_next_sleep_interval(v);
  EXPECT_EQ(v, 500000u);
  EXPECT_EQ(cs_next_sleep_interval(400000), 500000u);
  EXPECT_EQ(cs_next_sleep_interval(333333), 499999u);
}

TEST(CpuSieveLauncherRules, WaitingShare) {
  EXPECT_EQ(cs_wait_percent(5000, 100, 2, 1), WAIT_NOT_MEASURED);
  EXPECT_EQ(cs_wait_percent(5000, 100, 20, 10), WAIT_NOT_MEASURED);
  EXPECT_FLOAT_EQ(cs_wait_percent(5000, 100, 3, 1), 5.0f);   // 5 ms of 100 ms
  EXPECT_FLOAT_EQ(cs_wait_percent(0, 1, 21, 10), 0.0f);
  EXPECT_FLOAT_EQ(cs_wait_percent(90000, 100, 21, 10), 90.0f);
}

// f = 2p + 1 = b - 1 (prime, above every sieving prime) satisfies
// b^p = 1 (mod f) for every p, yet R[b]p = p (mod f): none of the three
// widths reports it, for b and for the negative base with the same b - 1.
TEST_F(CpuSieveLauncher, FactorOfBaseMinusOneIsNotReported) {
  const unsigned int exp = 60000359;
  const unsigned long long f = 2ULL * exp + 1;
  const launcher_t launchers[] = {tf_class_64, tf_class_75, tf_class_95};
  for (int base : {(int)(f + 1), -(int)(f - 1)}) {
    ASSERT_TRUE(divides_repunit(base, exp, f));
    ASSERT_NE(repunit_mod(base, exp, f), 0u);
    for (launcher_t launcher : launchers) {
      SCOPED_TRACE(testing::Message() << "R[" << base << "]" << exp);
      rig(2, 2, 256);
      const Outcome o = run(launcher, base, exp, 26, 1, 1 + 4620ULL * 600);
      EXPECT_GT(o.launch_count, 0);
      EXPECT_EQ(o.count, (int)o.factors.size());
      for (u128 g : o.factors) EXPECT_EQ(repunit_mod(base, exp, (unsigned long long)g), 0u) << to_decimal(g);
      EXPECT_EQ(o.console.find("has a factor: " + to_decimal(f)), std::string::npos) << o.console;
    }
  }
}

namespace {

// The lines tf_report_factors prints for the class in m->h_RES.
std::vector<std::string> report_lines(mystuff_t *m) {
  stdout_capture console;
  tf_report_factors(m);
  const std::string text = console.end();
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size() - 1) + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

}  // namespace

// Ten factors give ten factor lines; more give ten lines and the count of
// the rest.  The launcher returns the whole count.
TEST(CpuSieveLauncherReport, TenFactorsAreShownThenTheCountOfTheRest) {
  std::unique_ptr<mystuff_t> m(new mystuff_t());
  m->mode = RUN_MODE_FULL_SELFTEST;
  m->base = -7;
  m->exp = 50021;
  unsigned int res[RES_WORDS];
  m->h_RES = res;
  struct Case {
    int count;
    int lines;
    const char *rest;
  };
  const Case cases[] = {{0, 0, NULL}, {1, 1, NULL}, {10, 10, NULL}, {11, 10, "R[-7]50021: 1 additional factors not shown"},
                        {25, 10, "R[-7]50021: 15 additional factors not shown"}};
  for (const Case &c : cases) {
    res[0] = (unsigned)c.count;
    for (int i = 0; i < RES_MAX_FACTORS; i++) {
      // factor i: 2^64·(i + 1) + 2^32·7 + 1 + 100·i, every word in use
      res[3 * i + 1] = (unsigned)(i + 1);
      res[3 * i + 2] = 7;
      res[3 * i + 3] = 1 + 100u * i;
    }
    const std::vector<std::string> lines = report_lines(m.get());
    ASSERT_EQ(lines.size(), (size_t)c.lines + (c.rest ? 1 : 0)) << "count " << c.count;
    for (int i = 0; i < c.lines; i++) {
      const u128 f = ((u128)(i + 1) << 64) + ((u128)7 << 32) + 1 + 100u * i;
      EXPECT_EQ(lines[i], "R[-7]50021 has a factor: " + to_decimal(f) + "\n");
    }
    if (c.rest) {
      EXPECT_EQ(lines.back(), std::string(c.rest) + "\n");
    }
  }
}

// The report drops a factor that shares a prime with b - 1 (GMP's gcd says
// which), keeps the order of the others in the result buffer and in the
// lines, and counts what its slots cannot show.
TEST(CpuSieveLauncherReport, FactorsSharingAPrimeWithBaseMinusOneAreDropped) {
  struct Case {
    const char *what;
    int base;
    int count;
    std::vector<u128> slots;  // the first min(count, 10) factors
    int shown;                // factor lines left
    const char *rest;         // the count line, or null
  };
  const u128 big = ((u128)1 << 70) + 1;  // odd; the products below stay under 2^96
  const Case cases[] = {
      {"b - 1 itself", 100044, 1, {100043}, 0, NULL},
      {"the negative base with the same b - 1", -100042, 1, {100043}, 0, NULL},
      {"a multiple of b - 1 among others, above 2^64", 100044, 3, {200087, 100043 * big, 300131}, 2, NULL},
      {"b = 7: f sharing 3 with b - 1", 7, 2, {3 * big, 5 * big}, 1, NULL},
      {"b = 2: b - 1 = 1 shares nothing", 2, 2, {100043, 3 * big}, 2, NULL},
      {"b = -7: b - 1 = -8, and f is odd", -7, 1, {3 * big}, 1, NULL},
      {"one dropped of twelve", 100044, 12, {1, 3, 5, 100043, 7, 9, 11, 13, 15, 17}, 9,
       "R[100044]50021: 2 additional factors not shown"},
  };
  std::unique_ptr<mystuff_t> m(new mystuff_t());
  m->mode = RUN_MODE_FULL_SELFTEST;
  m->exp = 50021;
  unsigned int res[RES_WORDS];
  m->h_RES = res;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    m->base = c.base;
    memset(res, 0xEE, sizeof res);
    res[0] = (unsigned)c.count;
    for (size_t i = 0; i < c.slots.size(); i++) {
      res[3 * i + 1] = (unsigned)(c.slots[i] >> 64);
      res[3 * i + 2] = (unsigned)(c.slots[i] >> 32);
      res[3 * i + 3] = (unsigned)c.slots[i];
    }
    // what stays, by GMP
    std::vector<u128> kept;
    mpz_t f, bm1, g;
    mpz_inits(f, bm1, g, NULL);
    mpz_set_si(bm1, (long)c.base - 1);
    for (u128 v : c.slots) {
      mpz_set_ui(f, (unsigned long)(v >> 64));
      mpz_mul_2exp(f, f, 64);
      mpz_add_ui(f, f, (unsigned long)(unsigned long long)v);
      mpz_gcd(g, f, bm1);
      if (mpz_cmp_ui(g, 1) == 0) kept.push_back(v);
    }
    mpz_clears(f, bm1, g, NULL);
    ASSERT_EQ((int)kept.size(), c.shown);

    const std::vector<std::string> lines = report_lines(m.get());

    EXPECT_EQ((int)res[0], c.count - ((int)c.slots.size() - c.shown)) << "the count the launcher returns";
    ASSERT_EQ(lines.size(), kept.size() + (c.rest ? 1 : 0));
    for (size_t i = 0; i < kept.size(); i++) {
      const u128 slot = ((u128)res[3 * i + 1] << 64) | ((u128)res[3 * i + 2] << 32) | res[3 * i + 3];
      EXPECT_TRUE(slot == kept[i]) << i;
      EXPECT_EQ(lines[i], "R[" + std::to_string(c.base) + "]50021 has a factor: " + to_decimal(kept[i]) + "\n");
    }
    for (size_t i = kept.size(); i < c.slots.size(); i++)
      EXPECT_EQ(res[3 * i + 1] | res[3 * i + 2] | res[3 * i + 3], 0u) << "slot " << i << " holds no factor";
    if (c.rest) {
      EXPECT_EQ(lines.back(), std::string(c.rest) + "\n");
    }
  }
}
