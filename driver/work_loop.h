// The run: the self-test at start, then the work loop over the assignments
// and their stages.
#ifndef TORQIX_DRIVER_WORK_LOOP_H
#define TORQIX_DRIVER_WORK_LOOP_H

#include "driver/command_line.h"
#include "include/torqix.h"

// Runs the full self-test of "-st"/"-st2", or the simple self-test and then
// the assignments: those of the work file, or the one of "-tf".  Returns the
// exit status; every end with 0, and the end with 1 after results that could
// not be written, runs the teardown first.
int run(mystuff_t *mystuff, const command_line_t *cl);

// The work loop that run() enters after the start-up self-test: the signal
// handler, the first check of the add file, then the assignments and their
// stages.  Returns the exit status; every end with 0, and the ends with 1
// after results that could not be written or a work file that is refused,
// run the teardown first.
int work_loop(mystuff_t *mystuff, const command_line_t *cl);

#endif  // TORQIX_DRIVER_WORK_LOOP_H
