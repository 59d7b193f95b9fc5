// The program: the state record and its start values, then the four jobs in
// turn: the command line (driver/command_line), the banner and the settings
// (driver/startup_report), the device bring-up (driver/device) and the run,
// self-test and work loop (driver/work_loop).
#include "driver/torqix_main.h"

#include <cstdio>

#include "torqix.h"
#include "driver/command_line.h"
#include "driver/device.h"
#include "driver/startup_report.h"
#include "driver/work_loop.h"
#include "engine/residue_table.h"
#include "io/folder_lock.h"

namespace {

// The one state record of the process.  Static storage: it lives until the
// process ends, so the signal handler can reach it at any time.
mystuff_t mystuff;

// The residue table and the values that hold until the command line and the
// settings file say otherwise.
void set_start_values(void)
{
  build_remainder_table(&mystuff);

  mystuff.exit_requests.store(0);
  mystuff.verbosity = 1;
  snprintf(mystuff.workfile, sizeof(mystuff.workfile), "%s", "worktodo.txt");
  snprintf(mystuff.addfile, sizeof(mystuff.addfile), "%s", "worktodo.add");
  snprintf(mystuff.resultfile, sizeof(mystuff.resultfile), "%s", "results.txt");
  mystuff.sieve_on_gpu = 0;
  mystuff.gpu_sieve_size = 64 << 20;
  mystuff.gpu_sieve_primes = 82486;
  mystuff.gpu_sieve_process_size = 16 << 10;
  mystuff.mode = RUN_MODE_NORMAL;
  mystuff.bit_min = -1;
  mystuff.bit_max = -1;
  mystuff.stage_bit_max = -1;
  mystuff.addfile_status = -1;
  mystuff.selftest_type = 0;
}

}  // namespace

int torqix_main(int argc, char **argv)
{
  // Every line reaches a log or a pipe when it is printed, as it does the
  // terminal: the stop notices, written straight to the descriptor, then
  // stand after the lines printed before them, and a second signal's
  // immediate end loses nothing that was printed.
  setvbuf(stdout, NULL, _IOLBF, 0);

  set_start_values();

  command_line_t cl;
  int status = read_command_line(argc, argv, &mystuff, &cl);
  if (status != COMMAND_LINE_GO_ON) return status;

  // Normal work (a work file or "-tf") writes the folder's results,
  // checkpoint and queue files: one torqix at a time, in a folder and on a
  // queue (which folders can share through links).  The full self-test
  // writes no file and needs no lock.
  if (mystuff.mode == RUN_MODE_NORMAL && take_run_locks(cl.use_work_file ? mystuff.workfile : NULL) != 0)
    return 1;

  report_build_and_settings(&mystuff);

  if (bring_up_device(&mystuff, cl.device_number) != 0) return 1;

  return run(&mystuff, &cl);
}
