// The usage text that "-h" prints.
#include "io/usage.h"

#include <cstdio>

#include "include/torqix.h"

void print_help(char *string)
{
  printf("Usage: %s [options]\n", string);
  fputs("  -h                     display this help and exit\n", stdout);
  fputs("  -d <device number>     specify the device number used by this program\n", stdout);
  printf("  -tf <base> <exp> <min> <max>  trial factor %s(<base>)<exp> from 2^<min> to 2^<max> and "
         "exit\n",
         NUMBER_PREFIX);
  fputs("                         instead of parsing the worktodo file\n", stdout);
  fputs("  -st                    run builtin selftest and exit\n", stdout);
  fputs("  -st2                   same as -st but extended range for k_min/m_max\n", stdout);
  fputs("  -v <number>            set verbosity (min = 0, default = 1, more = 2, max/debug = 3)\n",
        stdout);
  fputs("\n", stdout);
  fputs("options for debuging purposes\n", stdout);
  fputs("  --timertest            run test of timer functions and exit\n", stdout);
  fputs("  --sleeptest            run test of sleep functions and exit\n", stdout);
}
