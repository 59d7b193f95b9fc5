// The command line: every option error and its status, the order in which
// options act, the verbosity clamps and the words that are no options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run_torqix.h"

namespace {

// One option line of the usage text: two blanks and the option, padded so
// that the description starts in column 26.
std::string usage_line(const std::string &option, const std::string &text)
{
  std::string line = "  " + option;
  line.resize(25, ' ');
  return line + text + "\n";
}

std::string usage_text()
{
  return "Usage: torqix [options]\n" + usage_line("-h", "display this help and exit") +
         usage_line("-d <device number>", "specify the device number used by this program") +
         "  -tf <base> <exp> <min> <max>  trial factor R(<base>)<exp> from 2^<min> to 2^<max> and exit\n" +
         std::string(25, ' ') + "instead of parsing the worktodo file\n" +
         usage_line("-st", "run builtin selftest and exit") +
         usage_line("-st2", "same as -st but extended range for k_min/m_max") +
         usage_line("-v <number>", "set verbosity (min = 0, default = 1, more = 2, max/debug = 3)") + "\n" +
         "options for debuging purposes\n" + usage_line("--timertest", "run test of timer functions and exit") +
         usage_line("--sleeptest", "run test of sleep functions and exit");
}

const std::string kUsage = usage_text();

const std::string kNoDevice = "ERROR: no device number specified for option \"-d\"\n";
const std::string kBadDevice = "ERROR: can't parse <device number> for option \"-d\"\n";
const std::string kMissingTf = "ERROR: missing parameters for option \"-tf\"\n";
const std::string kBadBase = "ERROR: can't parse parameter <base> for option \"-tf\"\n";
const std::string kBadExp = "ERROR: can't parse parameter <exp> for option \"-tf\"\n";
const std::string kBadMin = "ERROR: can't parse parameter <min> for option \"-tf\"\n";
const std::string kBadMax = "ERROR: can't parse parameter <max> for option \"-tf\"\n";
const std::string kNoVerbosity = "ERROR: no verbosity level specified for option \"-v\"\n";
const std::string kBadVerbosity = "ERROR: can't parse verbosity level for option \"-v\"\n";
const std::string kMaxVerbosity = "WARNING: maximum verbosity level is 3\n";
const std::string kMinVerbosity = "WARNING: minumum verbosity level is 0\n";

struct early_end {
  std::vector<std::string> args;
  int status;
  std::string out;  // the whole standard output
};

// Command lines that end before the banner.
const early_end kEarlyEnds[] = {
    {{"-h"}, 0, kUsage},
    {{"-h", "-d", "x"}, 0, kUsage},
    {{"-d", "x", "-h"}, 1, kBadDevice},
    {{"-d"}, 1, kNoDevice},
    {{"-d", "-v"}, 1, kBadDevice},  // the value is taken as it stands
    {{"-d", "1 "}, 1, kBadDevice},
    {{"-d", "1.0"}, 1, kBadDevice},
    {{"-d", "0x1"}, 1, kBadDevice},
    {{"-d", "2147483648"}, 1, kBadDevice},
    {{"-d", "-2147483649"}, 1, kBadDevice},
    {{"-d", "99999999999999999999"}, 1, kBadDevice},
    {{"-d", "", "-h"}, 0, kUsage},  // the empty text is device 0
    {{"-d", "-", "-h"}, 1, kBadDevice},  // a lone sign is no number
    {{"-d", " +1", "-h"}, 0, kUsage},
    {{"-d", "-2147483648", "-h"}, 0, kUsage},
    {{"-d", "x", "-d", "0", "-h"}, 1, kBadDevice},  // every occurrence is checked
    {{"-v"}, 1, kNoVerbosity},
    {{"-v", "1", "-v"}, 1, kNoVerbosity},
    {{"-v", "a"}, 1, kBadVerbosity},
    {{"-v", "2 "}, 1, kBadVerbosity},
    {{"-v", "", "-h"}, 0, kUsage},  // the empty text is verbosity 0
    {{"-v", " +", "-h"}, 1, kBadVerbosity},
    {{"-v", "-2147483649"}, 1, kBadVerbosity},
    {{"-v", "7", "-h"}, 0, kMaxVerbosity + kUsage},
    {{"-v", "-1", "-h"}, 0, kMinVerbosity + kUsage},
    {{"-v", "2", "-v", "-5", "-h"}, 0, kMinVerbosity + kUsage},
    {{"-v", "0", "-h"}, 0, kUsage},
    {{"-v", "9", "-v", "x"}, 1, kMaxVerbosity + kBadVerbosity},
    {{"-tf", "10", "422057", "50"}, 1, kMissingTf},
    {{"-tf", "x", "422057", "50"}, 1, kMissingTf},  // presence first, no value read
    {{"-tf", "x", "422057", "50", "60"}, 1, kBadBase},
    {{"-tf", "99999999999999999999", "422057", "50", "60"}, 1, kBadBase},
    {{"-tf", "2147483648", "422057", "50", "60"}, 1, kBadBase},
    {{"-tf", "-2147483649", "422057", "50", "60"}, 1, kBadBase},
    // minus signs that strtoul would wrap modulo 2^64 into small bases
    {{"-tf", "-18446744073709551606", "422057", "50", "60"}, 1, kBadBase},
    {{"-tf", "-9223372036854775809", "422057", "50", "60"}, 1, kBadBase},
    {{"-tf", "10", "-1", "50", "60"}, 1, kBadExp},
    {{"-tf", "10", "-18446744073709551615", "50", "60"}, 1, kBadExp},
    {{"-tf", "10", "-4294967296", "50", "60"}, 1, kBadExp},
    {{"-tf", "10", "4294967296", "50", "60"}, 1, kBadExp},
    {{"-tf", "10", "422057x", "50", "60"}, 1, kBadExp},
    {{"-tf", "10", "422057", "5O", "60"}, 1, kBadMin},
    {{"-tf", "10", "422057", "2147483648", "60"}, 1, kBadMin},
    {{"-tf", "10", "422057", "50", "6 0"}, 1, kBadMax},
    // an empty value (or a lone sign) is no number, not 0
    {{"-tf", "", "50021", "1", "20"}, 1, kBadBase},
    {{"-tf", "-", "50021", "1", "20"}, 1, kBadBase},
    {{"-tf", "10", "", "1", "20"}, 1, kBadExp},
    {{"-tf", "10", " ", "1", "20"}, 1, kBadExp},
    {{"-tf", "10", "50021", "", "20"}, 1, kBadMin},
    {{"-tf", "10", "50021", "+", "20"}, 1, kBadMin},
    {{"-tf", "10", "422057", "50", ""}, 1, kBadMax},
    // the base -10 is accepted: the error that follows comes from "-v"
    {{"-tf", "-10", "422057", "50", "60", "-v", "x"}, 1, kBadVerbosity},
    {{"-tf", "10", "422057", "50", "60", "-h"}, 0, kUsage},
    // valid_assignment speaks at the verbosity in force when "-tf" is met
    {{"-v", "0", "-tf", "1", "422057", "50", "60"}, 1, ""},
    {{"-tf", "1", "422057", "50", "60", "-v", "0"}, 1,
     "WARNING: only |bases| >= 2 are supported!\n         Ignoring TF R[1]422057 from 2^50 to 2^60!\n"},
    {{"-v", "0", "-tf", "10", "422059", "50", "60"}, 1, ""},
    {{"-tf", "10", "422059", "50", "60"}, 1,
     "WARNING: exponent is not prime!\n         Ignoring TF R[10]422059 from 2^50 to 2^60!\n"},
    // a rejected second "-tf" ends the run although the first was valid
    {{"-tf", "10", "422057", "50", "60", "-tf", "10", "422057", "60", "50"}, 1,
     "WARNING: bit_min >= bit_max doesn't make sense!\n         Ignoring TF R[10]422057 from 2^60 to 2^50!\n"},
    {{"-tf", "10", "422057", "50", "60", "-d", "x"}, 1, kBadDevice},
};

TEST(CommandLine, EndsBeforeTheBanner)
{
  for (const early_end &c : kEarlyEnds) {
    std::string shown;
    for (const std::string &a : c.args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    scratch_dir dir;
    run_result r = run_torqix(dir, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(dir.exists("results.txt"));
  }
}

// Words that are no options are ignored: the run goes on as without them
// (verbosity 1, the work file, which is missing here).
TEST(CommandLine, IgnoresWordsThatAreNoOptions)
{
  scratch_dir dir;
  dir.write("torqix.ini", ini_text());
  run_result r = run_torqix(dir, {"--help", "-H", "-v2", "hello", "-", "-d0", "-st3", "-tf10"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("torqix (quelstra) v0.21 (64bit built)\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Compiletime options\n"), std::string::npos);
  EXPECT_EQ(r.out.find("random selftest offset    "), std::string::npos);  // not verbosity 2
  EXPECT_NE(r.out.find("running a simple selftest...\n"), std::string::npos);  // no full self-test
  EXPECT_NE(r.out.find("ERROR: get_next_assignment(): can't open \"worktodo.txt\"\n"), std::string::npos);
}

}  // namespace
