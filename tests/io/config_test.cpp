// The settings file: the "Runtime options" transcript, the limits, fallbacks
// and warnings of the keys, and the two readers.
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "io/read_config.h"
#include "io_test_support.h"

using iotest::IoTest;
using iotest::new_mystuff;
using tqtest::write_file;

namespace {

const std::string W_SIEVE_PRIMES =
    "WARNING: Cannot read SievePrimes from torqix.ini, using default value (25000)\n";
const std::string NO_FILE_WARNINGS[] = {
    "WARNING: Cannot read SievePrimes from torqix.ini, using default value (25000)\n",
    "WARNING: Cannot read SievePrimesAdjust from torqix.ini, using default value (1)\n",
    "WARNING: Cannot read SievePrimesMin from torqix.ini, using min value (2000)\n",
    "WARNING: Cannot read SievePrimesMax from torqix.ini, using max value (200000)\n",
    "WARNING: Cannot read NumStreams from torqix.ini, using default value (3)\n",
    "WARNING: Cannot read CPUStreams from torqix.ini, using default value (3)\n",
    "WARNING: Cannot read GridSize from torqix.ini, using default value (3)\n",
    "WARNING: Cannot read SieveOnGPU from torqix.ini, enabled by default\n",
    "WARNING: Cannot read GPUSievePrimes from torqix.ini, using default value (82486)\n",
    "WARNING: Cannot read GPUSieveSize from torqix.ini, using default value (64)\n",
    "WARNING: Cannot read GPUSieveProcessSize from torqix.ini, using default value (16)\n",
    "WARNING: Cannot read Checkpoints from torqix.ini, enabled by default\n",
    "WARNING: Cannot read CheckpointDelay from torqix.ini, set to 30s by default\n",
    "WARNING: Cannot read WorkFileAddDelay from torqix.ini, set to 600s by default\n",
    "WARNING: Cannot read Stages from torqix.ini, enabled by default\n",
    "WARNING: Cannot read StopAfterFactor from torqix.ini, set to 1 by default\n",
    "WARNING: Cannot read PrintMode from torqix.ini, set to 0 by default\n",
    "",  // V5UserID
    "",  // ComputerID
    "WARNING, no ProgressHeader specified in torqix.ini, using default\n",
    "WARNING, no ProgressFormat specified in torqix.ini, using default\n",
    "WARNING: Cannot read AllowSleep from torqix.ini, set to 0 by default\n",
    "WARNING: Cannot read TimeStampInResults from torqix.ini, set to 0 by default\n",
};
// value lines with every key at its default, in key order; "1" marks the
// lines of verbosity 1 only, "2" those of verbosity 2 and up
struct value_line {
  const char *text;
  int only;
};
const value_line NO_FILE_VALUES[] = {
    {"  SievePrimes               25000\n", 0},
    {"  SievePrimesAdjust         1\n", 0},
    {"  SievePrimesMin            2000\n", 0},
    {"  SievePrimesMax            200000\n", 0},
    {"  NumStreams                3\n", 0},
    {"  CPUStreams                3\n", 0},
    {"  GridSize                  3\n", 0},
    {"  GPU Sieving               enabled\n", 1},
    {"  GPUSievePrimes            82486\n", 0},
    {"  GPUSieveSize              64Mi bits\n", 0},
    {"  GPUSieveProcessSize       16Ki bits\n", 0},
    {"  Checkpoints               enabled\n", 0},
    {"  CheckpointDelay           30s\n", 0},
    {"  WorkFileAddDelay          600s\n", 0},
    {"  Stages                    enabled\n", 0},
    {"  StopAfterFactor           bitlevel\n", 0},
    {"  PrintMode                 full\n", 0},
    {"  V5UserID                  (none)\n", 0},
    {"  ComputerID                (none)\n", 0},
    {"  ProgressHeader            \"Date   Time     Pct    ETA | Exponent    Bits | GHz-d/day    "
     "Sieve     Wait\"\n",
     2},
    {"  ProgressFormat            \"%d %T  %p %e | %M %l-%u |   %g  %s  %W%%\"\n", 2},
    {"  AllowSleep                no\n", 0},
    {"  TimeStampInResults        no\n", 0},
};

class Config : public IoTest {
 protected:
  // Runs read_config with the driver's start values; returns the transcript.
  std::string run(mystuff_t *m, int verbosity)
  {
    m->verbosity = verbosity;
    m->gpu_sieve_size = 67108864;
    m->gpu_sieve_primes = 82486;
    m->gpu_sieve_process_size = 16384;
    EXPECT_EQ(read_config(m), 0);
    return console();
  }
};

TEST_F(Config, TranscriptWithoutSettingsFile)
{
  for (int verbosity = 0; verbosity <= 2; verbosity++) {
    std::string expected = verbosity > 0 ? "\nRuntime options\n" : "";
    const size_t keys = sizeof(NO_FILE_VALUES) / sizeof(NO_FILE_VALUES[0]);
    for (size_t k = 0; k < keys; k++) {
      const value_line &v = NO_FILE_VALUES[k];
      expected += NO_FILE_WARNINGS[k];
      bool shown = verbosity > 0 && (v.only == 0 || (v.only == 1 && verbosity == 1) ||
                                     (v.only == 2 && verbosity >= 2));
      if (shown) expected += v.text;
    }
    auto m = new_mystuff();
    EXPECT_EQ(run(m.get(), verbosity), expected) << "verbosity " << verbosity;

    EXPECT_EQ(m->sieve_primes, 25000);
    EXPECT_EQ(m->sieve_primes_adjust, 1);
    EXPECT_EQ(m->sieve_primes_min, 2000);
    EXPECT_EQ(m->sieve_primes_max, 200000);
    EXPECT_EQ(m->num_streams, 3);
    EXPECT_EQ(m->cpu_streams, 3);
    EXPECT_EQ(m->threads_per_grid_limit, 1048576);
    EXPECT_EQ(m->sieve_on_gpu, 1);
    EXPECT_EQ(m->gpu_sieve_primes, 82486);
    EXPECT_EQ(m->gpu_sieve_size, 64 << 20);
    EXPECT_EQ(m->gpu_sieve_process_size, 16 << 10);
    EXPECT_EQ(m->checkpoints, 1);
    EXPECT_EQ(m->checkpoint_delay, 30);
    EXPECT_EQ(m->work_file_add_delay, 600);
    EXPECT_EQ(m->stages, 1);
    EXPECT_EQ(m->stop_after_factor, 1);
    EXPECT_EQ(m->print_mode, 0);
    EXPECT_STREQ(m->v5_user_id, "");
    EXPECT_STREQ(m->computer_id, "");
    EXPECT_STREQ(m->progress_header,
                 "Date   Time     Pct    ETA | Exponent    Bits | GHz-d/day    Sieve     Wait");
    EXPECT_STREQ(m->progress_format, "%d %T  %p %e | %M %l-%u |   %g  %s  %W%%");
    EXPECT_EQ(m->allow_sleep, 0);
    EXPECT_EQ(m->timestamp_in_results, 0);
  }
}

// One or a few settings lines: the warnings printed at verbosity 0 (with
// the other keys' "missing" warnings removed) and the value stored.
struct key_case {
  const char *name;
  std::string ini;
  std::string warnings;  // beyond the missing-key warnings of the other keys
  std::function<int(const mystuff_t *)> field;
  int value;
  const char *drop = "";  // a line of the base settings to leave out
};

const std::string BASE_INI =
    "SievePrimes=25000\nSievePrimesAdjust=1\nSievePrimesMin=2000\nSievePrimesMax=200000\n"
    "NumStreams=3\nCPUStreams=3\nGridSize=3\nSieveOnGPU=1\nGPUSievePrimes=82486\n"
    "GPUSieveSize=64\nGPUSieveProcessSize=16\nCheckpoints=1\nCheckpointDelay=30\n"
    "WorkFileAddDelay=600\nStages=1\nStopAfterFactor=1\nPrintMode=0\nV5UserID=\nComputerID=\n"
    "ProgressHeader=H\nProgressFormat=F\nAllowSleep=0\nTimeStampInResults=0\n";

#define FIELD(f) [](const mystuff_t *m) { return (int)m->f; }

const key_case key_cases[] = {
    {"SievePrimesBelow", "SievePrimes=1000\n",
     "WARNING: Read SievePrimes=1000 from torqix.ini, using min value (2000)\n", FIELD(sieve_primes),
     2000},
    {"SievePrimesAbove", "SievePrimes=300000\n",
     "WARNING: Read SievePrimes=300000 from torqix.ini, using max value (200000)\n",
     FIELD(sieve_primes), 200000},
    {"SievePrimesOverflowSaturates", "SievePrimes=4294969296\n",
     "WARNING: Read SievePrimes=2147483647 from torqix.ini, using max value (200000)\n",
     FIELD(sieve_primes), 200000},
    {"SievePrimesNegativeOverflow", "SievePrimes=-99999999999999999999\n",
     "WARNING: Read SievePrimes=-2147483648 from torqix.ini, using min value (2000)\n",
     FIELD(sieve_primes), 2000},
    {"SievePrimesBlankBeforeEquals", "SievePrimes = 5000\n", W_SIEVE_PRIMES, FIELD(sieve_primes),
     25000, "SievePrimes=25000\n"},
    {"SievePrimesLowerCase", "sieveprimes=5000\n", W_SIEVE_PRIMES, FIELD(sieve_primes), 25000,
     "SievePrimes=25000\n"},
    {"SievePrimesLeadingBlank", " SievePrimes=5000\n", W_SIEVE_PRIMES, FIELD(sieve_primes), 25000,
     "SievePrimes=25000\n"},
    {"SievePrimesFirstNumberWins", "SievePrimes=abc\nSievePrimes=30000\nSievePrimes=40000\n", "",
     FIELD(sieve_primes), 30000},
    {"SievePrimesTrailingText", "SievePrimes=5000x\n", "", FIELD(sieve_primes), 5000},
    {"SievePrimesSignAndBlanks", "SievePrimes= +6000\n", "", FIELD(sieve_primes), 6000},
    {"SievePrimesMinAboveSievePrimes", "SievePrimesMin=30000\n",
     "WARNING: Read SievePrimesMin=30000 from torqix.ini, using min value (2000)\n",
     FIELD(sieve_primes_min), 2000},
    {"SievePrimesMinKept", "SievePrimesMin=20000\n", "", FIELD(sieve_primes_min), 20000},
    {"SievePrimesMinAt200000", "SievePrimes=200000\nSievePrimesMin=200000\n",
     "WARNING: Read SievePrimesMin=200000 from torqix.ini, using min value (2000)\n",
     FIELD(sieve_primes_min), 2000},
    {"SievePrimesMaxBelowSievePrimes", "SievePrimesMax=20000\n",
     "WARNING: Read SievePrimesMax=20000 from torqix.ini, using max value (200000)\n",
     FIELD(sieve_primes_max), 200000},
    {"SievePrimesMaxKept", "SievePrimesMax=25000\n", "", FIELD(sieve_primes_max), 25000},
    {"SievePrimesMax2000", "SievePrimes=2000\nSievePrimesMax=2000\n",
     "WARNING: Read SievePrimesMax=2000 from torqix.ini, using max value (200000)\n",
     FIELD(sieve_primes_max), 200000},
    {"SievePrimesAdjustTwo", "SievePrimesAdjust=2\n",
     "WARNING: SievePrimesAdjust must be 0 or 1, using default value (1)\n",
     FIELD(sieve_primes_adjust), 1},
    {"SievePrimesAdjustNegative", "SievePrimesAdjust=-1\n",
     "WARNING: SievePrimesAdjust must be 0 or 1, using default value (1)\n",
     FIELD(sieve_primes_adjust), 1},
    {"SievePrimesAdjustZero", "SievePrimesAdjust=0\n", "", FIELD(sieve_primes_adjust), 0},
    {"NumStreamsAbove", "NumStreams=11\n",
     "WARNING: Read NumStreams=11 from torqix.ini, using max value (10)\n", FIELD(num_streams), 10},
    {"NumStreamsBelow", "NumStreams=0\n",
     "WARNING: Read NumStreams=0 from torqix.ini, using min value (1)\n", FIELD(num_streams), 1},
    {"CPUStreamsAbove", "CPUStreams=6\n",
     "WARNING: Read CPUStreams=6 from torqix.ini, using max value (5)\n", FIELD(cpu_streams), 5},
    {"CPUStreamsBelow", "CPUStreams=-3\n",
     "WARNING: Read CPUStreams=-3 from torqix.ini, using min value (1)\n", FIELD(cpu_streams), 1},
    {"GridSize2", "GridSize=2\n", "", FIELD(threads_per_grid_limit), 524288},
    {"GridSizeBelow", "GridSize=-1\n", "WARNING: Read GridSize=-1 from torqix.ini, using min value (0)\n",
     FIELD(threads_per_grid_limit), 131072},
    {"GridSizeAbove", "GridSize=4\n", "WARNING: Read GridSize=4 from torqix.ini, using max value (3)\n",
     FIELD(threads_per_grid_limit), 1048576},
    {"SieveOnGPU2", "SieveOnGPU=2\n",
     "WARNING: Read SieveOnGPU=2 from torqix.ini, enabled by default\n", FIELD(sieve_on_gpu), 1},
    {"GPUSievePrimesAbove", "GPUSievePrimes=2000000\n",
     "WARNING: Read GPUSievePrimes=2000000 from torqix.ini, using max value (1075000)\n",
     FIELD(gpu_sieve_primes), 1075000},
    {"GPUSievePrimesBelow", "GPUSievePrimes=-1\n",
     "WARNING: Read GPUSievePrimes=-1 from torqix.ini, using min value (0)\n", FIELD(gpu_sieve_primes),
     0},
    {"GPUSieveSizeAbove", "GPUSieveSize=129\n",
     "WARNING: Read GPUSieveSize=129 from torqix.ini, using max value (128)\n", FIELD(gpu_sieve_size),
     128 << 20},
    {"GPUSieveSizeBelow", "GPUSieveSize=3\n",
     "WARNING: Read GPUSieveSize=3 from torqix.ini, using min value (4)\n", FIELD(gpu_sieve_size),
     4 << 20},
    {"ProcessSize12", "GPUSieveProcessSize=12\n",
     "WARNING: GPUSieveProcessSize must be a multiple of 8\n"
     "         --> changed GPUSieveProcessSize to 8\n",
     FIELD(gpu_sieve_process_size), 8 << 10},
    {"ProcessSize28", "GPUSieveProcessSize=28\n",
     "WARNING: GPUSieveProcessSize must be a multiple of 8\n"
     "         --> changed GPUSieveProcessSize to 16\n",
     FIELD(gpu_sieve_process_size), 16 << 10},
    {"ProcessSize24Of64", "GPUSieveProcessSize=24\n",
     "WARNING: GPUSieveSize must be a multiple of GPUSieveProcessSize, using default value (16)!\n",
     FIELD(gpu_sieve_process_size), 16 << 10},
    {"ProcessSize24Of96", "GPUSieveProcessSize=24\nGPUSieveSize=96\n", "",
     FIELD(gpu_sieve_process_size), 24 << 10},
    {"ProcessSize0", "GPUSieveProcessSize=0\n",
     "WARNING: Read GPUSieveProcessSize=0 from torqix.ini, using min value (8)\n",
     FIELD(gpu_sieve_process_size), 8 << 10},
    {"ProcessSize40", "GPUSieveProcessSize=40\n",
     "WARNING: Read GPUSieveProcessSize=40 from torqix.ini, using max value (32)\n",
     FIELD(gpu_sieve_process_size), 32 << 10},
    {"CheckpointsTwo", "Checkpoints=2\n", "WARNING: Checkpoints must be 0 or 1, enabled by default\n",
     FIELD(checkpoints), 1},
    {"CheckpointsOff", "Checkpoints=0\n", "", FIELD(checkpoints), 0},
    {"CheckpointDelayAbove", "CheckpointDelay=901\n",
     "WARNING: Maximum value for CheckpointDelay is 900s\n", FIELD(checkpoint_delay), 900},
    {"CheckpointDelayBelow", "CheckpointDelay=-1\n",
     "WARNING: Minimum value for CheckpointDelay is 0s\n", FIELD(checkpoint_delay), 0},
    {"AddDelay10", "WorkFileAddDelay=10\n", "WARNING: Minimum value for WorkFileAddDelay is 30s\n",
     FIELD(work_file_add_delay), 30},
    {"AddDelayNegative", "WorkFileAddDelay=-5\n",
     "WARNING: Minimum value for WorkFileAddDelay is 30s\n", FIELD(work_file_add_delay), 30},
    {"AddDelay4000", "WorkFileAddDelay=4000\n",
     "WARNING: Maximum value for WorkFileAddDelay is 3600s\n", FIELD(work_file_add_delay), 3600},
    {"AddDelayOff", "WorkFileAddDelay=0\n", "", FIELD(work_file_add_delay), 0},
    {"StagesTwo", "Stages=2\n", "WARNING: Stages must be 0 or 1, enabled by default\n", FIELD(stages),
     1},
    {"StopAfterFactor3", "StopAfterFactor=3\n",
     "WARNING: StopAfterFactor must be 0, 1 or 2, set to 1 by default\n", FIELD(stop_after_factor),
     1},
    {"StopAfterFactor2", "StopAfterFactor=2\n", "", FIELD(stop_after_factor), 2},
    {"PrintModeTwo", "PrintMode=2\n", "WARNING: PrintMode must be 0 or 1, set to 0 by default\n",
     FIELD(print_mode), 0},
    {"AllowSleepTwo", "AllowSleep=2\n", "WARNING: AllowSleep must be 0 or 1, set to 0 by default\n",
     FIELD(allow_sleep), 0},
    {"TimeStampTwo", "TimeStampInResults=2\n",
     "WARNING: TimeStampInResults must be 0 or 1, set to 0 by default\n", FIELD(timestamp_in_results),
     0},
    {"TimeStampOn", "TimeStampInResults=1\n", "", FIELD(timestamp_in_results), 1},
    // the edges of every range: the bounds are taken, the next numbers out are not
    {"SievePrimesAt2000", "SievePrimes=2000\n", "", FIELD(sieve_primes), 2000},
    {"SievePrimesAt200000", "SievePrimes=200000\n", "", FIELD(sieve_primes), 200000},
    {"SievePrimes1999", "SievePrimes=1999\n",
     "WARNING: Read SievePrimes=1999 from torqix.ini, using min value (2000)\n", FIELD(sieve_primes),
     2000},
    {"SievePrimes200001", "SievePrimes=200001\n",
     "WARNING: Read SievePrimes=200001 from torqix.ini, using max value (200000)\n",
     FIELD(sieve_primes), 200000},
    {"SievePrimesMin1999", "SievePrimesMin=1999\n",
     "WARNING: Read SievePrimesMin=1999 from torqix.ini, using min value (2000)\n",
     FIELD(sieve_primes_min), 2000},
    {"SievePrimesMinAtSievePrimes", "SievePrimesMin=25000\n", "", FIELD(sieve_primes_min), 25000},
    {"SievePrimesMin199999", "SievePrimes=200000\nSievePrimesMin=199999\n", "",
     FIELD(sieve_primes_min), 199999},
    {"SievePrimesMax2001", "SievePrimes=2000\nSievePrimesMax=2001\n", "", FIELD(sieve_primes_max),
     2001},
    {"SievePrimesMax200001", "SievePrimesMax=200001\n",
     "WARNING: Read SievePrimesMax=200001 from torqix.ini, using max value (200000)\n",
     FIELD(sieve_primes_max), 200000},
    {"NumStreamsAt10", "NumStreams=10\n", "", FIELD(num_streams), 10},
    {"NumStreamsAt1", "NumStreams=1\n", "", FIELD(num_streams), 1},
    {"CPUStreamsAt5", "CPUStreams=5\n", "", FIELD(cpu_streams), 5},
    {"CPUStreamsAt1", "CPUStreams=1\n", "", FIELD(cpu_streams), 1},
    {"GridSize0", "GridSize=0\n", "", FIELD(threads_per_grid_limit), 131072},
    {"GPUSievePrimesAtMax", "GPUSievePrimes=1075000\n", "", FIELD(gpu_sieve_primes), 1075000},
    {"GPUSievePrimes1075001", "GPUSievePrimes=1075001\n",
     "WARNING: Read GPUSievePrimes=1075001 from torqix.ini, using max value (1075000)\n",
     FIELD(gpu_sieve_primes), 1075000},
    {"GPUSievePrimes0", "GPUSievePrimes=0\n", "", FIELD(gpu_sieve_primes), 0},
    {"GPUSieveSizeAt4", "GPUSieveSize=4\n", "", FIELD(gpu_sieve_size), 4 << 20},
    {"GPUSieveSizeAt128", "GPUSieveSize=128\n", "", FIELD(gpu_sieve_size), 128 << 20},
    {"ProcessSizeAt8", "GPUSieveProcessSize=8\n", "", FIELD(gpu_sieve_process_size), 8 << 10},
    {"ProcessSizeAt32", "GPUSieveProcessSize=32\n", "", FIELD(gpu_sieve_process_size), 32 << 10},
    {"ProcessSize4", "GPUSieveProcessSize=4\n",
     "WARNING: GPUSieveProcessSize must be a multiple of 8\n"
     "         --> changed GPUSieveProcessSize to 8\n",
     FIELD(gpu_sieve_process_size), 8 << 10},
    {"ProcessSize33", "GPUSieveProcessSize=33\n",
     "WARNING: GPUSieveProcessSize must be a multiple of 8\n"
     "         --> changed GPUSieveProcessSize to 32\n",
     FIELD(gpu_sieve_process_size), 32 << 10},
    {"ProcessSize60RoundedThenClamped", "GPUSieveProcessSize=60\n",
     "WARNING: GPUSieveProcessSize must be a multiple of 8\n"
     "         --> changed GPUSieveProcessSize to 48\n"
     "WARNING: Read GPUSieveProcessSize=48 from torqix.ini, using max value (32)\n",
     FIELD(gpu_sieve_process_size), 32 << 10},
    {"ProcessSizeMinus4", "GPUSieveProcessSize=-4\n",
     "WARNING: GPUSieveProcessSize must be a multiple of 8\n"
     "         --> changed GPUSieveProcessSize to -16\n"
     "WARNING: Read GPUSieveProcessSize=-16 from torqix.ini, using min value (8)\n",
     FIELD(gpu_sieve_process_size), 8 << 10},
    {"CheckpointDelayAt900", "CheckpointDelay=900\n", "", FIELD(checkpoint_delay), 900},
    {"CheckpointDelayAt0", "CheckpointDelay=0\n", "", FIELD(checkpoint_delay), 0},
    {"AddDelayAt30", "WorkFileAddDelay=30\n", "", FIELD(work_file_add_delay), 30},
    {"AddDelay29", "WorkFileAddDelay=29\n", "WARNING: Minimum value for WorkFileAddDelay is 30s\n",
     FIELD(work_file_add_delay), 30},
    {"AddDelayAt3600", "WorkFileAddDelay=3600\n", "", FIELD(work_file_add_delay), 3600},
    {"AddDelay3601", "WorkFileAddDelay=3601\n",
     "WARNING: Maximum value for WorkFileAddDelay is 3600s\n", FIELD(work_file_add_delay), 3600},
    // the choices are tested unsigned: a negative number is no choice
    {"SieveOnGPUNegative", "SieveOnGPU=-1\n",
     "WARNING: Read SieveOnGPU=-1 from torqix.ini, enabled by default\n", FIELD(sieve_on_gpu), 1},
    {"StopAfterFactorNegative", "StopAfterFactor=-1\n",
     "WARNING: StopAfterFactor must be 0, 1 or 2, set to 1 by default\n", FIELD(stop_after_factor),
     1},
    {"CheckpointsNegative", "Checkpoints=-1\n",
     "WARNING: Checkpoints must be 0 or 1, enabled by default\n", FIELD(checkpoints), 1},
    {"StopAfterFactor0", "StopAfterFactor=0\n", "", FIELD(stop_after_factor), 0},
    {"StagesOff", "Stages=0\n", "", FIELD(stages), 0},
    {"PrintModeCompact", "PrintMode=1\n", "", FIELD(print_mode), 1},
    {"AllowSleepOn", "AllowSleep=1\n", "", FIELD(allow_sleep), 1},
};

class ConfigKey : public Config, public ::testing::WithParamInterface<key_case> {};

TEST_P(ConfigKey, ValueAndWarnings)
{
  const key_case &c = GetParam();
  // the case's lines come first, so that they win over the base lines
  std::string base = BASE_INI;
  if (c.drop[0] != '\0') base.erase(base.find(c.drop), strlen(c.drop));
  write_file(SETTINGS_FILE, c.ini + base);
  auto m = new_mystuff();
  EXPECT_EQ(run(m.get(), 0), c.warnings);
  EXPECT_EQ(c.field(m.get()), c.value);
}

INSTANTIATE_TEST_SUITE_P(Keys, ConfigKey, ::testing::ValuesIn(key_cases),
                         [](const ::testing::TestParamInfo<key_case> &i) { return i.param.name; });

TEST_F(Config, GpuSieveKeysUnreadWhenOff)
{
  write_file(SETTINGS_FILE, "SieveOnGPU=0\nGPUSievePrimes=5\nGPUSieveSize=8\nGPUSieveProcessSize=8\n" +
                                BASE_INI);
  auto m = new_mystuff();
  std::string out = run(m.get(), 1);
  EXPECT_EQ(m->sieve_on_gpu, 0);
  EXPECT_EQ(m->gpu_sieve_primes, 82486);
  EXPECT_EQ(m->gpu_sieve_size, 67108864);
  EXPECT_EQ(m->gpu_sieve_process_size, 16384);
  EXPECT_EQ(out.find("GPU"), std::string::npos) << out;
}

TEST_F(Config, ValueLinesOfOtherValues)
{
  write_file(SETTINGS_FILE,
             "Checkpoints=0\nWorkFileAddDelay=0\nStages=0\nStopAfterFactor=2\nPrintMode=1\n"
             "AllowSleep=1\nTimeStampInResults=1\nV5UserID=alice\nComputerID=gpu1\n" +
                 BASE_INI);
  auto m = new_mystuff();
  std::string out = run(m.get(), 1);
  const char *lines[] = {
      "  Checkpoints               disabled\n", "  WorkFileAddDelay          disabled\n",
      "  Stages                    disabled\n", "  StopAfterFactor           class\n",
      "  PrintMode                 compact\n",  "  AllowSleep                yes\n",
      "  TimeStampInResults        yes\n",      "  V5UserID                  alice\n",
      "  ComputerID                gpu1\n",
  };
  for (const char *l : lines) EXPECT_NE(out.find(l), std::string::npos) << l;
  write_file(SETTINGS_FILE, "StopAfterFactor=0\n" + BASE_INI);
  out = run(m.get(), 1);
  EXPECT_NE(out.find("  StopAfterFactor           disabled\n"), std::string::npos);
}

// ------------------------------------------------------ string values

struct string_case {
  const char *name;
  std::string ini;
  int result;
  std::string value;
};

const string_case string_cases[] = {
    {"LastLineWithoutNewline", "X=1\nComputerID=gpu1", 0, "gpu1"},
    {"CrLf", "ComputerID=gpu1\r\n", 0, "gpu1"},
    {"CrAlone", "ComputerID=gpu1\r", 0, "gpu1"},
    {"Empty", "ComputerID=\n", 1, ""},
    {"EmptyThenValue", "ComputerID=\nComputerID=box\n", 0, "box"},
    {"CutTo49", "ComputerID=" + std::string(60, 'c') + "\n", 0, std::string(49, 'c')},
    {"Missing", "Computer=gpu1\n", 1, "untouched"},
    {"KeepsBlanks", "ComputerID= a b \n", 0, " a b "},
};

class ConfigString : public Config, public ::testing::WithParamInterface<string_case> {};

TEST_P(ConfigString, Reader)
{
  const string_case &c = GetParam();
  write_file(SETTINGS_FILE, c.ini);
  char value[50] = "untouched";
  EXPECT_EQ(my_read_string(SETTINGS_FILE, "ComputerID", value, 50), c.result);
  EXPECT_EQ(std::string(value), c.value);
}

INSTANTIATE_TEST_SUITE_P(Strings, ConfigString, ::testing::ValuesIn(string_cases),
                         [](const ::testing::TestParamInfo<string_case> &i) { return i.param.name; });

// A FIFO or a directory at torqix.ini reads as a missing settings file,
// with the same transcript and defaults; a FIFO is never waited for (a
// plain open of one waits for a writer for ever: the alarm ends the test
// binary should it block).
TEST_F(Config, SettingsFileThatIsNoRegularFileReadsAsMissing)
{
  auto without = new_mystuff();
  const std::string missing = run(without.get(), 1);
  for (bool fifo : {true, false}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "a directory");
    ASSERT_EQ(fifo ? mkfifo(SETTINGS_FILE, 0644) : mkdir(SETTINGS_FILE, 0755), 0);
    auto m = new_mystuff();
    alarm(60);
    EXPECT_EQ(run(m.get(), 1), missing);
    alarm(0);
    EXPECT_EQ(m->sieve_primes, without->sieve_primes);
    EXPECT_EQ(m->work_file_add_delay, without->work_file_add_delay);
    ASSERT_EQ(remove(SETTINGS_FILE), 0);
  }
}

TEST_F(Config, ReadersWithoutFile)
{
  int v = 7;
  EXPECT_EQ(my_read_int(SETTINGS_FILE, "SievePrimes", &v), 1);
  EXPECT_EQ(v, 7);
  char s[10] = "x";
  EXPECT_EQ(my_read_string(SETTINGS_FILE, "V5UserID", s, sizeof(s)), 1);
  EXPECT_STREQ(s, "x");
}

TEST_F(Config, ProgressTextsAreLongAndVerbatim)
{
  const std::string header(249, 'h');
  write_file(SETTINGS_FILE, "ProgressHeader=" + header + "xyz\nProgressFormat=%s %n %%d\n" + BASE_INI);
  auto m = new_mystuff();
  std::string out = run(m.get(), 2);
  // a value must lie within the first 249 characters of its line
  EXPECT_EQ(std::string(m->progress_header), std::string(249 - strlen("ProgressHeader="), 'h'));
  EXPECT_STREQ(m->progress_format, "%s %n %%d");
  EXPECT_NE(out.find("  ProgressFormat            \"%s %n %%d\"\n"), std::string::npos);
  for (size_t i = strlen(m->progress_header); i < sizeof(m->progress_header); i++)
    ASSERT_EQ(m->progress_header[i], '\0');
}

}  // namespace
