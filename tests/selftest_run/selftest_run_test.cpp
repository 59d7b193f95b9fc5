// The self-test runs of the built program: the start-up self-test with and
// without the GPU sieve, a forced failure, and a sampled full run.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "run_torqix.h"

namespace {

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::string statistics(int tests, int passed)
{
  return "Selftest statistics\n  number of tests           " + std::to_string(tests) +
         "\n  successfull tests         " + std::to_string(passed) + "\n";
}

// Kernel runs of the 27 start-up cases: without the GPU sieve 6 cases above
// 2^75 run one kernel, 9 from 2^64 to 2^75 two, 12 up to 2^64 three (60);
// with the default GPU sieve (minimum exponent 1055144) the 13 cases with a
// larger exponent run their widths once more on the GPU-sieve kernels:
// cases 1-5 and 19-21 three each, 10-15 two each, 16-18 one each (39 more).
TEST(SelftestRun, StartupSelftestPasses)
{
  struct row {
    const char *name;
    bool write_ini;
    std::vector<std::string> ini;
    int tests;
  };
  const row rows[] = {
      {"no settings file (GPU sieve on)", false, {}, 99},
      {"SieveOnGPU=0", true, {"SieveOnGPU=0"}, 60},
      {"SieveOnGPU=1, GridSize=0", true, {"SieveOnGPU=1"}, 99},
  };
  for (const row &c : rows) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    if (c.write_ini) dir.write("torqix.ini", ini_text(c.ini));
    auto start = std::chrono::steady_clock::now();
    run_result r = run_torqix(dir, {});
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "running a simple selftest...\n" + statistics(c.tests, c.tests) +
                                    "\nselftest PASSED!\n\n"))
        << r.out;
    EXPECT_FALSE(contains(r.out, "ERROR: selftest failed"));
    EXPECT_FALSE(contains(r.out, "testcase"));
    EXPECT_FALSE(dir.exists("results.txt"));
    // informational: the whole start (report, self-test, empty work loop)
    RecordProperty(std::string("seconds ") + c.name, std::to_string(seconds));
    printf("[ info     ] %s: start-up with self-test took %.2f s\n", c.name, seconds);
  }
}

// The test knob makes case N expect a factor other than its own: each of its
// kernel runs then reports a wrong factor, and the program stops.
TEST(SelftestRun, ForcedFailureStopsTheStart)
{
  struct row {
    int drop_case;
    const char *number;  // R[b]p of that case
    int kernels;
  };
  const row rows[] = {{1, "R[8]60000359", 3}, {16, "R[2]3321928703", 1}, {27, "R[10]442487", 1}};
  for (const row &c : rows) {
    SCOPED_TRACE(c.drop_case);
    scratch_dir dir;
    dir.write("torqix.ini", ini_text());
    dir.write("worktodo.txt", "Factor=2866499,20,24\n");
    run_result r = run_torqix(dir, {"-v", "2"}, {"TORQIX_SELFTEST_DROP_FACTOR=" + std::to_string(c.drop_case)});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(contains(r.out, std::string("ERROR: selftest failed for ") + c.number + "!\n  expected result: "))
        << r.out;
    EXPECT_TRUE(contains(r.out, statistics(60, 60 - c.kernels) + "  wrong factor reported     " +
                                    std::to_string(c.kernels) + "\n\nselftest FAILED!\n"))
        << r.out;
    std::smatch drawn, reported;
    ASSERT_TRUE(std::regex_search(r.out, drawn, std::regex("  random selftest offset    ([0-9]+)\n")));
    ASSERT_TRUE(std::regex_search(r.out, reported, std::regex("  random selftest offset was: ([0-9]+)\n\n$")))
        << r.out;
    EXPECT_EQ(drawn[1], reported[1]);
    EXPECT_FALSE(contains(r.out, "got assignment"));
    EXPECT_EQ(dir.read("worktodo.txt"), "Factor=2866499,20,24\n");
  }
}

// "-st" over a sample of the table: every sampled row on every kernel, the
// per-kernel table, and status 1 when the self-test fails.
TEST(SelftestRun, SampledFullRun)
{
  struct row {
    std::vector<std::string> args;
    int drop_row;  // 0: none
  };
  const row rows[] = {{{"-st"}, 0}, {{"-st2"}, 0}, {{"-st"}, 4001}};
  for (const row &c : rows) {
    SCOPED_TRACE(c.args[0] + " " + std::to_string(c.drop_row));
    scratch_dir dir;
    dir.write("torqix.ini", ini_text());
    dir.write("worktodo.txt", "Factor=2866499,20,24\n");
    // rows 1, 1001, ..., 9001: every block of the table
    std::vector<std::string> env = {"TORQIX_SELFTEST_FULL_STRIDE=1000"};
    if (c.drop_row) env.push_back("TORQIX_SELFTEST_DROP_FACTOR=" + std::to_string(c.drop_row));
    run_result r = run_torqix(dir, c.args, env);
    EXPECT_EQ(r.status, c.drop_row == 0 ? 0 : 1) << r.out;
    EXPECT_TRUE(contains(r.out, "########## testcase 1/9915 ##########\n")) << r.out;
    EXPECT_TRUE(contains(r.out, "########## testcase 9001/9915 ##########\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "testcase 2/9915"));
    EXPECT_TRUE(contains(r.out, "\n  kernel             | success |   fail\n"
                                "  -------------------+---------+-------\n"
                                "  UNKNOWN kernel     |      0  |      0\n"))
        << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("  95bit_mul32_gs     \\| +[0-9]+  \\| +[0-9]+\n\n")));
    EXPECT_EQ(contains(r.out, "selftest PASSED!\n\n"), c.drop_row == 0) << r.out;
    EXPECT_EQ(contains(r.out, "selftest FAILED!\n  random selftest offset was: "), c.drop_row != 0);
    EXPECT_FALSE(contains(r.out, "running a simple selftest"));
    EXPECT_FALSE(contains(r.out, "got assignment"));
    EXPECT_FALSE(dir.exists("results.txt"));
    EXPECT_EQ(dir.read("worktodo.txt"), "Factor=2866499,20,24\n");
  }
}

}  // namespace
