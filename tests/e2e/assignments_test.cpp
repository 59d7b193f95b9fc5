// Real assignments run by the torqix binary from a work file, checked
// against a brute-force search over every k of the range: every prime
// factor in range is reported, every reported factor divides the number,
// the results file holds exactly the factor and result lines, and the work
// file ends empty.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/repunit_mod.h"
#include "e2e_support.h"

namespace {

using e2e::assignment;

using e2e::kBase10;
using e2e::kBase1001;
using e2e::kBase10Cpu;
using e2e::kBase2;
using e2e::kBase7;
using e2e::kBaseMinus1003;
using e2e::kBaseMinus3;
using e2e::kBaseMinus97;

// R[10]50021 has the factor 100043 (k = 1), R[-97]50131 the factor 300787
// (k = 3), both below 2^21
const assignment kSmall10 = {10, 50021, 1, 21, "Factor=50021,1,21\n"};
const assignment kSmallMinus97 = {-97, 50131, 1, 21, "Factor=Base=-97,50131,1,21\n"};

// A base whose b - 1 is divisible by f = 2p + 1 (prime): b^p = 1 (mod f) for
// every p, but R[b]p = p (mod f), so f is no factor, on either sieve path,
// for b and for the negative base with the same b - 1.  The bases lie
// beyond the residue tables, so no class filter stands in for the check.
struct divisor_case {
  unsigned exp;
  int bit_min, bit_max;
  int bases[2];
};
// 2p + 1 is prime in both: 100043 and 2097779
const divisor_case kDivisorsCpu = {50021, 16, 17, {100044, -100042}};
const divisor_case kDivisorsGpu = {1048889, 21, 22, {2097780, -2097778}};

// The work-file line of a divisor case's base.
std::string divisor_line(const divisor_case &d, int base)
{
  return "Factor=Base=" + std::to_string(base) + "," + std::to_string(d.exp) + "," + std::to_string(d.bit_min) +
         "," + std::to_string(d.bit_max) + "\n";
}

struct run_case {
  const char *name;
  std::vector<std::string> settings;
  std::vector<assignment> work;
  const char *kernel;
  std::string uid_prefix;  // "UID: .../..., " when both IDs are set
  bool timestamps;
  const divisor_case *divisors;  // run after the work, or null
};

const run_case kRuns[] = {
    {"GPU sieve, stages on", {"SieveOnGPU=1", "Stages=1"}, {kBase2, kBase10, kBaseMinus97, kBase1001},
     "64bit_mul32_gs", "", false, &kDivisorsGpu},
    {"GPU sieve, stages off, IDs, time stamps, compact progress lines",
     {"SieveOnGPU=1", "Stages=0", "V5UserID=alice", "ComputerID=box1", "TimeStampInResults=1", "PrintMode=1"},
     {kBaseMinus1003, kBase7, kBaseMinus3},
     "64bit_mul32_gs",
     "UID: alice/box1, ",
     true,
     nullptr},
    {"CPU sieve, stages on", {"SieveOnGPU=0", "Stages=1"}, {kBase10Cpu}, "64bit_mul32", "", false, &kDivisorsCpu},
    // factors smaller than the largest sieving prime (the 200000th prime is
    // about 2.75 million): the sieve must not strike them out
    {"CPU sieve, factors below the sieving primes",
     {"SieveOnGPU=0", "SievePrimes=200000", "SievePrimesAdjust=0"},
     {kSmall10, kSmallMinus97},
     "64bit_mul32",
     "",
     false,
     nullptr},
};

// The runs of the table, each work file run once for all the tests of the
// group that read it (every start pays the start-up self-test).
class Assignments : public ::testing::Test {
 protected:
  struct done_run {
    std::unique_ptr<scratch_dir> dir;
    run_result r;
  };

  static void SetUpTestSuite()
  {
    for (const run_case &c : kRuns) {
      done_run d;
      d.dir.reset(new scratch_dir());
      d.dir->write("torqix.ini", e2e::ini(c.settings));
      std::string work;
      for (const assignment &a : c.work) work += a.line;
      if (c.divisors != nullptr)
        for (int base : c.divisors->bases) work += divisor_line(*c.divisors, base);
      d.dir->write("worktodo.txt", work);
      d.r = run_torqix(*d.dir, {}, {}, 600);
      runs().push_back(std::move(d));
    }
  }
  static void TearDownTestSuite() { runs().clear(); }

  static std::vector<done_run> &runs()
  {
    static std::vector<done_run> all;
    return all;
  }
  // the run of kRuns[i]
  static const done_run &run_of(size_t i) { return runs().at(i); }
};

// The results file without time stamps and user prefixes, after checking
// that each result line and the first factor line of each class has its
// time stamp, and that every other line carries the prefix.
std::string plain_results(const std::string &results, const run_case &c)
{
  static const std::regex stamp(R"(^\[(Mon|Tue|Wed|Thu|Fri|Sat|Sun) [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}\]$)");
  std::string out;
  bool stamped = false;
  for (std::string line : e2e::split_lines(results)) {
    EXPECT_EQ(line.back(), '\n');
    line.pop_back();
    if (std::regex_match(line, stamp)) {
      EXPECT_TRUE(c.timestamps) << line;
      stamped = true;
      continue;
    }
    EXPECT_EQ(line.compare(0, c.uid_prefix.size(), c.uid_prefix), 0) << line;
    line = line.substr(std::min(line.size(), c.uid_prefix.size()));
    if (c.timestamps && e2e::contains(line, "[torqix 0.21")) {
      EXPECT_TRUE(stamped) << "no time stamp before " << line;
    }
    stamped = false;
    out += line + "\n";
  }
  return out;
}

TEST_F(Assignments, WorkFilesOfRealAssignments)
{
  for (size_t i = 0; i < sizeof kRuns / sizeof kRuns[0]; i++) {
    const run_case &c = kRuns[i];
    SCOPED_TRACE(c.name);
    const scratch_dir &dir = *run_of(i).dir;
    const run_result &r = run_of(i).r;
    ASSERT_FALSE(r.timed_out) << r.out;
    EXPECT_EQ(r.term_signal, 0);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(e2e::contains(r.out, "selftest PASSED!"));
    EXPECT_TRUE(e2e::contains(r.out, "ERROR: get_next_assignment(): no valid assignment found in \"worktodo.txt\"\n"));
    EXPECT_EQ(dir.read("worktodo.txt"), "");
    EXPECT_EQ(e2e::leftover_files(dir), std::vector<std::string>());

    // the assignments ran in file order
    size_t at = 0;
    for (const assignment &a : c.work) {
      char got[128];
      snprintf(got, sizeof got, "got assignment: base=%d exp=%u bit_min=%d bit_max=%d (", a.base, a.exp, a.bit_min,
               a.bit_max);
      size_t next = r.out.find(got, at);
      EXPECT_NE(next, std::string::npos) << got;
      if (next != std::string::npos) at = next;
    }

    std::string results = plain_results(dir.read("results.txt"), c);
    std::vector<std::string> other;
    e2e::parse_results(results, NULL, NULL, &other);
    EXPECT_EQ(other, std::vector<std::string>()) << results;
    for (const assignment &a : c.work) EXPECT_GT(e2e::check_assignment(a, results, r.out, c.kernel), 0);

    // a base without a residue table says so, one with a table does not
    for (const assignment &a : c.work) {
      std::string info = "INFO: No known remainders for base " + std::to_string(a.base) + ", falling back";
      EXPECT_EQ(e2e::contains(r.out, info), a.base < -1000 || a.base > 1000) << a.base;
    }
  }
}

// StopAfterFactor=2 ends the stage after the first class that found a
// factor: the class's factors are flagged, the result line says the range
// was partially tested, and the line leaves the work file all the same.
TEST_F(Assignments, StopAfterTheClassWithAFactor)
{
  scratch_dir dir;
  dir.write("torqix.ini", e2e::ini({"SieveOnGPU=1", "StopAfterFactor=2"}));
  dir.write("worktodo.txt", std::string(kBaseMinus1003.line) + kBase2.line);
  run_result r = run_torqix(dir, {}, {}, 600);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(dir.read("worktodo.txt"), "");

  std::vector<e2e::factor_line> factors;
  std::vector<e2e::result_line> results;
  e2e::parse_results(dir.read("results.txt"), &factors, &results, NULL);
  ASSERT_EQ(results.size(), 2u) << dir.read("results.txt");
  const assignment work[] = {kBaseMinus1003, kBase2};
  for (int i = 0; i < 2; i++) {
    const assignment &a = work[i];
    SCOPED_TRACE(a.line);
    int count = 0;
    for (const e2e::factor_line &f : factors) {
      if (f.base != a.base || f.exp != a.exp) continue;
      count++;
      EXPECT_TRUE(e2e::divides_number_decimal(a.base, a.exp, f.factor)) << f.factor;
      EXPECT_EQ(f.flag, "*") << f.factor;
    }
    // the classes of the progress lines: the stage stopped after the first
    // class with a factor, which is the last progress line of the number
    std::vector<e2e::progress_entry> classes;
    for (const e2e::progress_entry &p : e2e::parse_progress(r.out))
      if (p.base == a.base && p.exp == a.exp) classes.push_back(p);
    ASSERT_FALSE(classes.empty());
    const e2e::result_line &res = results[i];
    EXPECT_GE(count, 1);
    EXPECT_EQ(res.text, e2e::expected_result_line(a.base, a.exp, a.bit_min, a.bit_max, count, "64bit_mul32_gs", true));
    // no class after the first one that holds a prime factor was run
    std::vector<uint64_t> primes = e2e::prime_factors_by_brute_force(a.base, a.exp, a.bit_min, a.bit_max);
    ASSERT_FALSE(primes.empty());
    int first_class = 4620;
    for (uint64_t f : primes) first_class = std::min(first_class, (int)(((f - 1) / (2ULL * a.exp)) % 4620));
    EXPECT_LE(classes.back().cls, first_class);
  }
}

// The divisor cases ran after the work of a run of the table (the CPU
// sieve's and the GPU sieve's, with settings of their own they would have
// the same): every prime 2kp + 1 of their ranges that divides R[b]p,
// computed exactly, is what their stages report, and 2p + 1 is not among it.
TEST_F(Assignments, DivisorsOfBaseMinusOneAreNoFactors)
{
  for (size_t i = 0; i < sizeof kRuns / sizeof kRuns[0]; i++) {
    const divisor_case *d = kRuns[i].divisors;
    if (d == nullptr) continue;
    SCOPED_TRACE(kRuns[i].name);
    const run_result &r = run_of(i).r;
    const char *kernel = kRuns[i].kernel;
    const unsigned long long f = 2ULL * d->exp + 1;
    std::string expected, got;
    for (int base : d->bases) {
      ASSERT_TRUE(e2e::is_prime(f));
      ASSERT_NE(repunit_mod(base, d->exp, f), 0u) << "f must not divide R[b]p";
      const std::string name = e2e::number_name(base, d->exp);
      int count = 0;
      for (unsigned long long k = 1; 2 * k * d->exp + 1 < (1ULL << d->bit_max); k++) {
        const unsigned long long g = 2 * k * d->exp + 1;
        if (g < (1ULL << d->bit_min) || !e2e::is_prime(g) || repunit_mod(base, d->exp, g) != 0) continue;
        expected += name + " has a factor: " + std::to_string(g) + " [TF:" + std::to_string(d->bit_min) + ":" +
                    std::to_string(d->bit_max) + ":torqix 0.21 " + kernel + "]\n";
        count++;
      }
      expected += e2e::expected_result_line(base, d->exp, d->bit_min, d->bit_max, count, kernel, false) + "\n";
      // the lines of the results file that name the number, in their order
      for (const std::string &line : e2e::split_lines(run_of(i).dir->read("results.txt")))
        if (e2e::contains(line, name + " ")) got += line;
    }
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(e2e::contains(r.out, "has a factor: " + std::to_string(f) + "\n")) << r.out;
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
