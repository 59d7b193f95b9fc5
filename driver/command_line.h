// The command line of torqix: the options, read in order, each acting as it
// is met.
#ifndef TORQIX_DRIVER_COMMAND_LINE_H
#define TORQIX_DRIVER_COMMAND_LINE_H

#include "include/torqix.h"

// What the command line leaves for the rest of the run (the verbosity and
// the self-test mode go straight into the state record).
struct command_line_t {
  int device_number = 0;  // "-d"
  int use_work_file = 1;  // 0 after "-tf": the one assignment below instead
  int tf_base = 0;
  unsigned int tf_exp = 0;
  int tf_bit_min = 0;
  int tf_bit_max = 0;
};

// read_command_line's result when the program goes on past the command line.
#define COMMAND_LINE_GO_ON (-1)

// Reads the options of argv[1 .. argc-1] into *cl and the state record
// (verbosity, mode, selftest_type).  Returns COMMAND_LINE_GO_ON, or the exit
// status when the command line ends the program: 1 after an option error
// (its message printed), 0 after "-h", "--timertest" or "--sleeptest" (each
// run here).  Words that are no options are passed over.
int read_command_line(int argc, char **argv, mystuff_t *mystuff, command_line_t *cl);

#endif  // TORQIX_DRIVER_COMMAND_LINE_H
