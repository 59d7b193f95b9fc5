// The usage text, and a program name that looks like a format.
#include <string>

#include "io/usage.h"
#include "io_test_support.h"

using iotest::IoTest;

namespace {

// Compares everything print_help writes for an ordinary program name with one exact string, so a
// change of wording, spacing or option order fails here. A second call checks that the name is
// printed as plain data.
TEST_F(IoTest, UsageText)
{
  char prog[] = "./torqix";
  print_help(prog);
  EXPECT_EQ(console(),
            "Usage: ./torqix [options]\n"
            "  -h                     display this help and exit\n"
            "  -d <device number>     specify the device number used by this program\n"
            "  -tf <base> <exp> <min> <max>  trial factor R(<base>)<exp> from 2^<min> to 2^<max> and exit\n"
            "                         instead of parsing the worktodo file\n"
            "  -st                    run builtin selftest and exit\n"
            "  -st2                   same as -st but extended range for k_min/m_max\n"
            "  -v <number>            set verbosity (min = 0, default = 1, more = 2, max/debug = 3)\n"
            "\n"
            "options for debuging purposes\n"
            "  --timertest            run test of timer functions and exit\n"
            "  --sleeptest            run test of sleep functions and exit\n");
  // Used as a format, %s would read an argument that was never passed and %n would write through
  // one. The 24 characters compared are 7 + 4 for "Usage: " and the name, 10 for " [options]",
  // then the newline and two spaces.
  char odd[] = "%s%n";
  print_help(odd);
  EXPECT_EQ(console().substr(0, 24), "Usage: %s%n [options]\n  ");
}

}  // namespace
