// The start-up report at each verbosity, and every refusal of the device
// bring-up and of the acquisitions, driven by the CPU device's knobs.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "run_torqix.h"

namespace {

// The first stream creation fails: the run ends right after the report.
const std::string kStopAtStreams = "TQ_CPUDEV_FAIL=StreamCreate:1:2";
const std::string kStreamFailure =
    "ERROR: cudaStreamCreate() failed for stream 0\n  cudaGetLastError() returned 2: out of memory\n";

const char kBanner[] = R"(torqix \(quelstra\) v0\.21 \(64bit built\)
Compiled on [A-Z][a-z]{2} [ 0-3][0-9] [0-9]{4}

)";

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The text as a regular expression that matches just it.
std::string literal(const std::string &text)
{
  std::string out;
  for (char c : text) {
    if (strchr("\\^$.|?*+()[]{}", c)) out += '\\';
    out += c;
  }
  return out;
}

bool matches(const std::string &text, const std::string &pattern)
{
  return std::regex_search(text, std::regex(pattern));
}

TEST(StartupReport, VerbosityZeroShowsBannerOnly)
{
  scratch_dir dir;
  dir.write("torqix.ini", ini_text());
  run_result r = run_torqix(dir, {"-v", "0"}, {kStopAtStreams});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(std::regex_match(r.out, std::regex(std::string(kBanner) + literal(kStreamFailure)))) << r.out;
}

TEST(StartupReport, VerbosityOneAndTwo)
{
  for (int v : {1, 2, 3}) {
    SCOPED_TRACE(v);
    scratch_dir dir;
    dir.write("torqix.ini", ini_text());
    run_result r = run_torqix(dir, {"-v", std::to_string(v)},
                              {kStopAtStreams, "TQ_CPUDEV_MP_COUNT=3", "TQ_CPUDEV_DRIVER_VERSION=12000"});
    EXPECT_EQ(r.status, 1);
    const std::string pattern = std::string("^") + kBanner +
                                "Compiletime options\n"
                                "  THREADS_PER_BLOCK         256\n"
                                "  SIEVE_SIZE_LIMIT          32kiB\n"
                                "  SIEVE_SIZE                193154bits\n"
                                "  SIEVE_SPLIT               250\n"
                                "  MORE_CLASSES              enabled\n"
                                "\nRuntime options\n(  .*\n)+"
                                "\nCUDA version info\n"
                                "  binary compiled for CUDA  11\\.20\n"
                                "  CUDA runtime version      11\\.20\n"
                                "  CUDA driver version       12\\.0\n"
                                "\nCUDA device info\n"
                                "  name                      [^\n]+\n"
                                "  compute capability        7\\.5\n"
                                "  max threads per block     1024\n"
                                "  max shared memory per MP  65536 byte\n"
                                "  number of multiprocessors 3\n"
                                "  clock rate \\(CUDA cores\\)   [0-9]+MHz\n"
                                "  memory clock rate:        [0-9]+MHz\n"
                                "  memory bus width:         [0-9]+ bit\n"
                                "\nAutomatic parameters\n"
                                "  threads per grid          98304\n" +
                                (v >= 2 ? "  random selftest offset    [0-9]+\n" : "") + literal(kStreamFailure) + "$";
    EXPECT_TRUE(std::regex_search(r.out, std::regex(pattern))) << r.out;
  }
}

// threads per grid: multiprocessors x 256, doubled while it stays within
// 131072 << GridSize, never below one block per multiprocessor.
TEST(StartupReport, ThreadsPerGrid)
{
  struct row {
    int mp, grid_size, threads;
  };
  const row rows[] = {{1, 0, 131072}, {3, 0, 98304}, {80, 3, 655360}, {512, 0, 131072}, {1000, 0, 256000}};
  for (const row &c : rows) {
    SCOPED_TRACE(c.mp);
    scratch_dir dir;
    dir.write("torqix.ini", ini_text({"GridSize=" + std::to_string(c.grid_size)}));
    run_result r = run_torqix(dir, {}, {kStopAtStreams, "TQ_CPUDEV_MP_COUNT=" + std::to_string(c.mp)});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, "  threads per grid          " + std::to_string(c.threads) + "\n" + kStreamFailure))
        << r.out;
  }
}

// Cores per multiprocessor are known for a few old capabilities only.
TEST(StartupReport, CoresLines)
{
  struct row {
    const char *cc;
    int per_mp;  // 0: no cores lines
  };
  const row rows[] = {{"1.1", 8}, {"2.0", 32}, {"2.1", 48}, {"2.2", 0}, {"3.5", 192},
                      {"5.2", 128}, {"6.1", 0}, {"7.5", 0}};
  for (const row &c : rows) {
    SCOPED_TRACE(c.cc);
    scratch_dir dir;
    dir.write("torqix.ini", ini_text());
    run_result r = run_torqix(dir, {}, {kStopAtStreams, "TQ_CPUDEV_MP_COUNT=4", std::string("TQ_CPUDEV_CC=") + c.cc});
    EXPECT_EQ(r.status, 1);
    std::string lines = "  number of multiprocessors 4\n";
    if (c.per_mp)
      lines += "  CUDA cores per MP         " + std::to_string(c.per_mp) + "\n  CUDA cores - total        " +
               std::to_string(4 * c.per_mp) + "\n";
    lines += "  clock rate (CUDA cores)";
    EXPECT_TRUE(contains(r.out, lines)) << r.out;
  }
}

struct refusal {
  const char *name;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string ending;  // the end of standard output
};

const std::string kDriverRefused =
    "ERROR: current CUDA driver version is lower than the CUDA toolkit version used during compile!\n"
    "       Please update your graphics driver.\n";
const std::string kRuntimeRefused = "ERROR: CUDA runtime version must match the CUDA toolkit version used during compile!\n";

const refusal kRefusals[] = {
    {"old driver", {}, {"TQ_CPUDEV_DRIVER_VERSION=11019"}, "  CUDA driver version       11.19\n" + kDriverRefused},
    {"old driver and other runtime", {}, {"TQ_CPUDEV_DRIVER_VERSION=11000", "TQ_CPUDEV_RUNTIME_VERSION=11010"},
     "  CUDA runtime version      11.10\n  CUDA driver version       11.0\n" + kDriverRefused},
    {"older runtime", {}, {"TQ_CPUDEV_RUNTIME_VERSION=11010"}, "  CUDA driver version       11.20\n" + kRuntimeRefused},
    {"newer runtime", {}, {"TQ_CPUDEV_RUNTIME_VERSION=11030", "TQ_CPUDEV_DRIVER_VERSION=11040"},
     "  CUDA runtime version      11.30\n  CUDA driver version       11.40\n" + kRuntimeRefused},
    {"device 1", {"-d", "1"}, {}, "cudaSetDevice(1) failed\n  cudaGetLastError() returned 101: invalid device ordinal\n"},
    {"device -1", {"-d", "-1"}, {}, "cudaSetDevice(-1) failed\n  cudaGetLastError() returned 101: invalid device ordinal\n"},
    {"no device", {}, {"TQ_CPUDEV_DEVICE_COUNT=0"},
     "  CUDA driver version       11.20\ncudaSetDevice(0) failed\n  cudaGetLastError() returned 100: no CUDA-capable device is detected\n"},
    {"compute capability 1.0", {}, {"TQ_CPUDEV_CC=1.0", "TQ_CPUDEV_MAX_THREADS_PER_BLOCK=255"},
     " bit\nSorry, devices with compute capability 1.0 are not supported!\n"},
    {"255 threads per block", {}, {"TQ_CPUDEV_MAX_THREADS_PER_BLOCK=255"},
     " bit\n\nERROR: THREADS_PER_BLOCK > deviceinfo.maxThreadsPerBlock\n"},
    {"device properties", {}, {"TQ_CPUDEV_FAIL=GetDeviceProperties:1:1"},
     "ERROR: cudaGetDeviceProperties() failed for device 0\n  cudaGetLastError() returned 1: invalid argument\n"},
    {"third stream", {}, {"TQ_CPUDEV_FAIL=StreamCreate:3:2"},
     "ERROR: cudaStreamCreate() failed for stream 2\n  cudaGetLastError() returned 2: out of memory\n"},
    {"third pinned k table", {}, {"TQ_CPUDEV_FAIL=HostAlloc:3:2"},
     "ERROR: cudaHostAlloc(h_ktab[2]) failed\n  cudaGetLastError() returned 2: out of memory\n"},
    {"sixth pinned k table", {}, {"TQ_CPUDEV_FAIL=HostAlloc:6:2"},
     "ERROR: cudaHostAlloc(h_ktab[5]) failed\n  cudaGetLastError() returned 2: out of memory\n"},
    {"pinned result buffer", {}, {"TQ_CPUDEV_FAIL=HostAlloc:7:2"},
     "ERROR: cudaHostAlloc(h_RES) failed\n  cudaGetLastError() returned 2: out of memory\n"},
    {"second device k table", {}, {"TQ_CPUDEV_FAIL=Malloc:2:2"},
     "ERROR: cudaMalloc(d_ktab1[1]) failed\n  cudaGetLastError() returned 2: out of memory\n"},
    {"device result buffer", {}, {"TQ_CPUDEV_FAIL=Malloc:4:2"},
     "ERROR: cudaMalloc(d_RES) failed\n  cudaGetLastError() returned 2: out of memory\n"},
};

TEST(StartupReport, Refusals)
{
  for (const refusal &c : kRefusals) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    dir.write("torqix.ini", ini_text());
    run_result r = run_torqix(dir, c.args, c.env);
    EXPECT_EQ(r.status, 1);
    ASSERT_GE(r.out.size(), c.ending.size()) << r.out;
    EXPECT_EQ(r.out.substr(r.out.size() - c.ending.size()), c.ending) << r.out;
    EXPECT_FALSE(contains(r.out, "running a simple selftest")) << r.out;
  }
}

// With NumStreams 10 and CPUStreams 5 there are 10 streams, 15 pinned and
// 10 device k tables: the 16th pinned and the 11th device allocation are
// the result buffers.
TEST(StartupReport, LargestStreamCounts)
{
  struct row {
    const char *fail, *message;
  };
  const row rows[] = {{"StreamCreate:10:2", "ERROR: cudaStreamCreate() failed for stream 9\n"},
                      {"HostAlloc:15:2", "ERROR: cudaHostAlloc(h_ktab[14]) failed\n"},
                      {"HostAlloc:16:2", "ERROR: cudaHostAlloc(h_RES) failed\n"},
                      {"Malloc:10:2", "ERROR: cudaMalloc(d_ktab1[9]) failed\n"},
                      {"Malloc:11:2", "ERROR: cudaMalloc(d_RES) failed\n"}};
  for (const row &c : rows) {
    SCOPED_TRACE(c.fail);
    scratch_dir dir;
    dir.write("torqix.ini", ini_text({"NumStreams=10", "CPUStreams=5"}));
    run_result r = run_torqix(dir, {}, {std::string("TQ_CPUDEV_FAIL=") + c.fail});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(contains(r.out, std::string(c.message) + "  cudaGetLastError() returned 2: out of memory\n")) << r.out;
  }
}

// A runtime call that fails inside the GPU sieve set-up ends the process
// there with status 255 and a line on standard error.
TEST(StartupReport, GpuSieveSetupFailure)
{
  scratch_dir dir;
  dir.write("torqix.ini", ini_text({"SieveOnGPU=1"}));
  // three device k tables and the result buffer come first
  run_result r = run_torqix(dir, {}, {"TQ_CPUDEV_FAIL=Malloc:5:2"});
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(matches(r.err, "gpusieve[^\n]*\\([0-9]+\\) : CUDA Runtime API error 2: out of memory\\.\n")) << r.err;
  EXPECT_FALSE(contains(r.out, "running a simple selftest")) << r.out;
}

// The status of the device flags and of the cache preference is not
// examined; their failures must not surface later as a CUDA error of the
// first class.
TEST(StartupReport, IgnoredFailuresDoNotSurfaceLater)
{
  struct row {
    const char *gpu, *fail;
  };
  const row rows[] = {{"SieveOnGPU=0", "TQ_CPUDEV_FAIL=SetDeviceFlags:1:1"},
                      {"SieveOnGPU=1", "TQ_CPUDEV_FAIL=DeviceSetCacheConfig:1:1"}};
  for (const row &c : rows) {
    SCOPED_TRACE(c.fail);
    scratch_dir dir;
    dir.write("torqix.ini", ini_text({c.gpu}));
    run_result r = run_torqix(dir, {}, {c.fail});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "selftest PASSED!\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "cudaGetLastError() returned")) << r.out;
  }
}

// The full report of a normal run, through the self-test to the end: no
// stream and no allocation is left behind.
TEST(StartupReport, NormalEndReleasesEverything)
{
  for (const char *gpu : {"SieveOnGPU=0", "SieveOnGPU=1"}) {
    SCOPED_TRACE(gpu);
    scratch_dir dir;
    dir.write("torqix.ini", ini_text({gpu}));
    dir.write("worktodo.txt", "\n");
    run_result r = run_torqix(dir, {}, {"TQ_CPUDEV_REPORT=1"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "ERROR: get_next_assignment(): no valid assignment found in \"worktodo.txt\"\n"))
        << r.out;
    EXPECT_TRUE(contains(r.err, "cpudevice: 0 live streams, 0 live allocations\n")) << r.err;
  }
}

// The self-test's test knobs exist only in the test build of the program:
// torqix ignores them, so no environment can make its self-test cover less
// than its verdict says.
TEST(StartupReport, SelftestKnobsAreIgnored)
{
  {
    // the drop knob would fail every kernel run of the first case
    scratch_dir dir;
    dir.write("torqix.ini", ini_text());
    run_result r = run_torqix(dir, {}, {"TORQIX_SELFTEST_DROP_FACTOR=1"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, "Selftest statistics\n  number of tests           60\n"
                                "  successfull tests         60\n\nselftest PASSED!\n"))
        << r.out;
  }
  {
    // the stride knob would run the rows 1, 1001, 2001, ... only
    scratch_dir dir;
    dir.write("torqix.ini", ini_text());
    torqix_process p(dir, {"-st"}, {"TORQIX_SELFTEST_FULL_STRIDE=1000"});
    ASSERT_TRUE(p.wait_for_output("########## testcase 3/9915 ##########\n", 300)) << p.out();
    p.send(SIGTERM);  // a full self-test keeps the default action
    run_result r = p.finish(60);
    EXPECT_TRUE(contains(r.out, "########## testcase 2/9915 ##########\n")) << r.out;
    EXPECT_FALSE(contains(r.out, "testcase 1001/9915"));
  }
}

}  // namespace
