// The stage driver: one stage of an assignment (or one self-test case), class
// by class over the needed classes of its k range.
#include "engine/tf.h"

#include <cstdio>

#include "engine/checkpoint.h"
#include "engine/classes.h"
#include "engine/kernel_table.h"
#include "engine/selftest_case.h"
#include "engine/tf_seam.h"
#include "engine/timer.h"
#include "engine/timing_report.h"
#include "io/ghz_days.h"
#include "io/output.h"
#include "io/workfile.h"

namespace {

// The residue table of the base when it has one that fits the class count,
// else none; a chatty stage says why it has none.  k_min: the stage's first
// k, before rounding.
const remainder_entry_t *stage_residue_table(const mystuff_t *mystuff, unsigned long long k_min,
                                             bool chatty)
{
  const int base = mystuff->base;
  const remainder_entry_t *table = remainder_entry_for_base(mystuff, base, 0);
  if (table == NULL) {
    if (chatty)
      printf("INFO: No known remainders for base %d, falling back to simple trial factoring.\n",
             base);
    return NULL;
  }
  if (!both_tests_possible(table->modulus)) {
    if (chatty) {
      int with_table = count_needed_classes(mystuff->exp, k_min, table);
      int without_table = count_needed_classes(mystuff->exp, k_min, NULL);
      printf("INFO: Remainder lookup table for base %d is incompatible to class count %d.\n", base,
             CLASS_COUNT);
      printf("INFO: Falling back to simple trial factoring (%4.2f x slower).\n",
             (double)without_table / (double)with_table);
    }
    return NULL;
  }
  return table;
}

// The checkpoints of a stage in normal mode.
struct stage_checkpoints {
  bool enabled;          // RUN_MODE_NORMAL with Checkpoints=1
  bool results_lost;     // a results-file write of this stage failed
  struct timeval timer;  // since the last checkpoint write or the stage's start
  bool write_warned;     // a failed write was warned about: once per stage
};

// Writes the stage's checkpoint naming class c (or the finished stage's
// mark) and notes in mystuff->checkpoint_class what the disk holds: c when
// it was written, else what it held before (a failed write leaves the old
// file as it was).
void write_checkpoint(mystuff_t *mystuff, stage_checkpoints *cp, int c, int factors_found)
{
  if (checkpoint_write(mystuff->base, mystuff->exp, mystuff->bit_min, mystuff->stage_bit_max, c,
                       factors_found, !cp->write_warned))
    mystuff->checkpoint_class = c;
  else
    cp->write_warned = true;
}

// Resumes the stage from its checkpoint file, when there is a valid one:
// announces it, and sets the factors found and the needed classes finished
// so far (k_min rounded down).  Returns the first class to visit, 0 without
// a checkpoint, CLASS_COUNT when its last class was finished, and above
// that for a stage that is finished and recorded (CHECKPOINT_STAGE_DONE):
// its lines are in the results file, only its work-file line is behind.
int resume_from_checkpoint(mystuff_t *mystuff, unsigned long long k_min,
                           const remainder_entry_t *table, int *factors_found,
                           int *classes_done_before)
{
  int cur_class = -1, resumed_factors = 0;
  if (checkpoint_read(mystuff->base, mystuff->exp, mystuff->bit_min, mystuff->stage_bit_max,
                      &cur_class, &resumed_factors) != 1)
    return 0;
  *factors_found = resumed_factors;
  mystuff->checkpoint_class = cur_class;
  printf("\nfound a valid checkpoint file!\n");
  if (cur_class == CHECKPOINT_STAGE_DONE) {
    printf("  the stage is finished and its results are in \"%s\" already (%d factor(s));\n"
           "  only the work file is behind\n\n",
           mystuff->resultfile, resumed_factors);
    mystuff->classes_done = mystuff->classes_needed;
    *classes_done_before = mystuff->classes_needed;
    return CHECKPOINT_STAGE_DONE + 1;
  }
  if (mystuff->verbosity >= 1) {
    printf("  last finished class was: %d\n", cur_class);
    printf("  found %d factor(s) already\n\n", resumed_factors);
  } else {
    printf("\n");
  }
  int done = 0;
  for (int c = 0; c <= cur_class; c++)
    done += class_needed(mystuff->exp, k_min + (unsigned long long)c, table);
  *classes_done_before = done;
  mystuff->classes_done = done;
  return cur_class + 1;
}

// Runs one class, whose first k is k, on the kernel's launcher; a CPU-sieve
// kernel (and an unknown id) has the CPU sieve prepared first.  Returns false
// for a kernel id outside the table, else true with the class's factors in
// *factors.
bool run_class(mystuff_t *mystuff, int kernel, unsigned long long k, unsigned long long k_max,
               int *factors)
{
  const kernel_descriptor_t *d = kernel_descriptor(kernel);
  if (d == NULL || !d->gpu_sieve)
    tf_seam_sieve_init_class(mystuff->exp, k, mystuff->sieve_primes);
  mystuff->classes_done++;
  if (d == NULL) {
    printf("ERROR: Unknown kernel selected (%d)!\n", kernel);
    return false;
  }
  *factors = tf_seam_launcher(d)(k, k_max, mystuff);
  return true;
}

// Seconds on a stopwatch, rounded down.
long long whole_seconds(struct timeval *timer)
{
  return (long long)(timer_diff(timer) / 1000000ULL);
}

// The steps after class c, which found n factors, in normal mode: the
// checkpoint when one is due, the add-file poll when one is due.  Returns
// true when the stage ends after this class (StopAfterFactor 2 and a factor
// known).
bool after_class(mystuff_t *mystuff, stage_checkpoints *cp, int c, int n, int factors_found)
{
  // A factor (or result) line that did not reach the results file is only
  // on the console: no checkpoint may pass its class from now on, so that
  // the next run finds the factor again.
  if (results_write_failed()) cp->results_lost = true;
  if (cp->enabled && !cp->results_lost &&
      (n > 0 || whole_seconds(&cp->timer) >= mystuff->checkpoint_delay ||
       mystuff->exit_requests.load() != 0)) {
    timer_init(&cp->timer);
    write_checkpoint(mystuff, cp, c, factors_found);
  }
  if (mystuff->work_file_add_delay > 0 &&
      whole_seconds(&mystuff->timer_last_addfilecheck) >= mystuff->work_file_add_delay) {
    timer_init(&mystuff->timer_last_addfilecheck);
    if (process_add_file(mystuff->workfile, mystuff->addfile, &mystuff->addfile_status,
                         mystuff->verbosity) != 0)
      mystuff->work_file_add_delay = 0;
  }
  return mystuff->stop_after_factor > STOP_AFTER_FACTOR_BITLEVEL && factors_found > 0;
}

// The end of a stage: the result line, then in the self-test modes the
// verdict (returned; the full self-test prints the timing report first), in
// normal mode the checkpoint of the finished stage and the timing report
// (the factors found are returned).
int end_of_stage(mystuff_t *mystuff, stage_checkpoints *cp, unsigned long long k_hint,
                 struct timeval *stage_timer, int classes_done_before, int factors_found)
{
  const int mode = mystuff->mode;
  if (mode != RUN_MODE_SIMPLE_SELFTEST && mystuff->print_mode == PRINT_MODE_COMPACT) printf("\n");
  print_result_line(mystuff, factors_found);

  if (mode != RUN_MODE_NORMAL) {
    int verdict = selftest_verdict(mystuff, k_hint);
    if (mode == RUN_MODE_FULL_SELFTEST)
      print_stage_time(timer_diff(stage_timer), mystuff->classes_needed, 0);
    return verdict;
  }

  // Once the stage's lines are in the results file, its checkpoint says
  // so, and stays until the work loop has updated the stage's line in the
  // work file.  When they are not all recorded, the last checkpoint stays
  // as it is: the work loop keeps the stage, and the next run resumes there.
  if (results_write_failed()) cp->results_lost = true;
  if (cp->enabled && !cp->results_lost)
    write_checkpoint(mystuff, cp, CHECKPOINT_STAGE_DONE, factors_found);
  print_stage_time(timer_diff(stage_timer), mystuff->classes_needed, classes_done_before);
  return factors_found;
}

}  // namespace

int tf(mystuff_t *mystuff, int selftest_class, unsigned long long k_hint, int kernel)
{
  const int mode = mystuff->mode;
  const unsigned int exp = mystuff->exp;
  const bool simple_selftest = (mode == RUN_MODE_SIMPLE_SELFTEST);
  const bool selftest_mode = simple_selftest || mode == RUN_MODE_FULL_SELFTEST;
  const bool chatty = !simple_selftest && mystuff->verbosity >= 1;

  int factors_found = 0;
  int classes_done_before = 0;
  struct timeval stage_timer;
  stage_checkpoints cp = {mode == RUN_MODE_NORMAL && mystuff->checkpoints == 1, false, {}, false};

  mystuff->status_header_countdown = 0;
  mystuff->checkpoint_class = -1;
  mystuff->ghz_days = vantorel_ghzdays(exp, mystuff->bit_min, mystuff->stage_bit_max);

  if (!simple_selftest) {
    printf("Starting trial factoring %s[%d]%u from 2^%d to 2^%d (%.2f GHz-days)\n", NUMBER_PREFIX,
           mystuff->base, exp, mystuff->bit_min, mystuff->stage_bit_max, mystuff->ghz_days);
    if (mode < RUN_MODE_NORMAL || mode > RUN_MODE_FULL_SELFTEST) {
      printf("ERROR, invalid mode for tf(): %d\n", mode);
      return -1;
    }
  }

  timer_init(&stage_timer);
  timer_init(&cp.timer);

  if (mystuff->addfile_status == -1) {
    mystuff->addfile_status = 0;
    timer_init(&mystuff->timer_last_addfilecheck);
  }

  mystuff->classes_done = 0;
  unsigned long long k_min = calculate_k(exp, mystuff->bit_min);
  unsigned long long k_max = calculate_k(exp, mystuff->stage_bit_max);

  const remainder_entry_t *table = stage_residue_table(mystuff, k_min, chatty);
  mystuff->classes_needed = count_needed_classes(exp, k_min, table);
  if (chatty) printf("INFO: Testing %d out of %d classes.\n", mystuff->classes_needed, CLASS_COUNT);

  if (selftest_mode)
    selftest_window(k_hint, mystuff->selftest_type, mystuff->selftest_random_offset, &k_min,
                    &k_max);
  k_min -= k_min % CLASS_COUNT;
  if ((mode == RUN_MODE_NORMAL && mystuff->verbosity >= 1) ||
      (mode == RUN_MODE_FULL_SELFTEST && mystuff->verbosity >= 2)) {
    printf(" k_min =  %llu\n", k_min);
    if (k_hint != 0) printf(" k_hint = %llu\n", k_hint);
    printf(" k_max =  %llu\n", k_max);
  }

  kernel = select_kernel(kernel, mystuff);
  snprintf(mystuff->kernel_name, sizeof(mystuff->kernel_name), "%s", kernel_name_of(kernel));
  if (chatty) printf("Using GPU kernel \"%s\"\n", mystuff->kernel_name);

  // classes to visit
  int first_class = 0, last_class = CLASS_COUNT - 1;
  if (cp.enabled) {
    first_class =
        resume_from_checkpoint(mystuff, k_min, table, &factors_found, &classes_done_before);
    if (first_class > CHECKPOINT_STAGE_DONE) return factors_found;  // recorded: nothing to do
  } else if (selftest_mode) {
    first_class = ((selftest_class % CLASS_COUNT) + CLASS_COUNT) % CLASS_COUNT;
    last_class = first_class;
    // The verdict reads the factor count of h_RES; a class that the filter
    // drops runs no launcher, so it must not judge a stale count.
    if (mystuff->h_RES != NULL) mystuff->h_RES[0] = 0;
  }

  for (int c = first_class; c <= last_class; c++) {
    unsigned long long k = k_min + (unsigned long long)c;
    if (!class_needed(exp, k, table)) continue;
    mystuff->current_class = c;

    if (mystuff->exit_requests.load() != 0) {
      if (mystuff->print_mode == PRINT_MODE_COMPACT) printf("\n");
      return TF_QUIT;
    }

    int n = 0;
    if (!run_class(mystuff, kernel, k, k_max, &n)) return TF_ERROR;

    cudaError_t err = cudaGetLastError();
    if (err != cudaSuccess) {
      printf("ERROR: cudaGetLastError() returned %d: %s\n", (int)err, cudaGetErrorString(err));
      return TF_ERROR;
    }

    factors_found += n;
    bool stop_stage = mode == RUN_MODE_NORMAL && after_class(mystuff, &cp, c, n, factors_found);
    fflush(NULL);
    if (cp.results_lost) {
      // A line of this class is not in the results file: the stage stops
      // here, as on a stop request, with no checkpoint past the class, so
      // that the next run does this class again and writes its lines then
      // (and no later class's lines twice).
      if (mystuff->print_mode == PRINT_MODE_COMPACT) printf("\n");
      return TF_QUIT;
    }
    if (stop_stage) break;
  }

  return end_of_stage(mystuff, &cp, k_hint, &stage_timer, classes_done_before, factors_found);
}
