// The stage driver: one stage of an assignment (or one self-test case), class
// by class over the needed classes of its k range.
#include "engine/tf.h"

#include <cstdio>
#include <cstring>

#include "engine/checkpoint.h"
#include "engine/classes.h"
#include "engine/tf_seam.h"
#include "io/output.h"
#include "sieve/sieve.h"

// ------------------------------------------------------------------ seam

tf_seam_t tf_seam = {
    {NULL, tf_class_64, tf_class_75, tf_class_95, tf_class_64_gs, tf_class_75_gs, tf_class_95_gs},
    sieve_init_class};

void tf_seam_reset(void)
{
  tf_seam.launcher[KERNEL_UNKNOWN] = NULL;
  tf_seam.launcher[KERNEL_64BIT_MUL32] = tf_class_64;
  tf_seam.launcher[KERNEL_75BIT_MUL32] = tf_class_75;
  tf_seam.launcher[KERNEL_95BIT_MUL32] = tf_class_95;
  tf_seam.launcher[KERNEL_64BIT_MUL32_GS] = tf_class_64_gs;
  tf_seam.launcher[KERNEL_75BIT_MUL32_GS] = tf_class_75_gs;
  tf_seam.launcher[KERNEL_95BIT_MUL32_GS] = tf_class_95_gs;
  tf_seam.sieve_init_class = sieve_init_class;
}

// --------------------------------------------------------- self-test case

void selftest_window(unsigned long long k_hint, int selftest_type, int random_offset,
                     unsigned long long *k_min, unsigned long long *k_max)
{
  unsigned long long distance, align, width;
  if (selftest_type == 2) {
    distance = SELFTEST_WIDE_DISTANCE;
    align = SELFTEST_WIDE_ALIGN;
    width = SELFTEST_WIDE_WIDTH;
  } else {
    distance = SELFTEST_NARROW_DISTANCE;
    align = SELFTEST_NARROW_ALIGN;
    width = SELFTEST_NARROW_WIDTH;
  }
  unsigned long long offset = (unsigned long long)(long long)random_offset;

  // all modulo 2^64: a k_hint too small for the window wraps lo below zero,
  // and the bit level's own k_min stays
  unsigned long long lo = k_hint - offset - distance - (k_hint % align);
  if (k_hint >= lo && lo > *k_min) *k_min = lo;
  unsigned long long hi = lo + width;
  if (k_hint <= hi && (*k_max > hi || *k_min > *k_max)) *k_max = hi;
}

int selftest_verdict(mystuff_t *mystuff, unsigned long long k_hint)
{
  const unsigned int *res = mystuff->h_RES;
  unsigned int count = res != NULL ? res[0] : 0;

  if (count == 0) {
    printf("ERROR: selftest failed for %s[%d]%u\n", NUMBER_PREFIX, mystuff->base, mystuff->exp);
    printf("  no factor found\n");
    return TF_SELFTEST_NO_FACTOR;
  }

  // the expected factor 2 * k_hint * exp + 1, modulo 2^96
  unsigned __int128 f = (unsigned __int128)k_hint * 2u * mystuff->exp + 1u;
  unsigned int w0 = (unsigned int)f;
  unsigned int w1 = (unsigned int)(f >> 32);
  unsigned int w2 = (unsigned int)(f >> 64);

  unsigned int shown = count < RES_MAX_FACTORS ? count : RES_MAX_FACTORS;
  int matches = 0;
  for (unsigned int i = 0; i < shown; i++) {
    if (res[3 * i + 1] == w2 && res[3 * i + 2] == w1 && res[3 * i + 3] == w0) matches++;
  }

  if (matches == 1) {
    if (mystuff->mode == RUN_MODE_FULL_SELFTEST)
      printf("selftest for %s[%d]%u passed!\n", NUMBER_PREFIX, mystuff->base, mystuff->exp);
    return TF_SELFTEST_PASSED;
  }

  printf("ERROR: selftest failed for %s[%d]%u!\n", NUMBER_PREFIX, mystuff->base, mystuff->exp);
  printf("  expected result: %08X %08X %08X\n", w2, w1, w0);
  for (unsigned int i = 0; i < shown; i++)
    printf("  reported result: %08X %08X %08X\n", res[3 * i + 1], res[3 * i + 2], res[3 * i + 3]);
  return TF_SELFTEST_WRONG_FACTOR;
}

// ----------------------------------------------------------- timing report

namespace {

const unsigned long long kMsPerMinute = 60000ULL;
const unsigned long long kMsPerHour = 3600000ULL;
const unsigned long long kMsPerDay = 86400000ULL;

// A time in ms as days, hours, minutes and seconds; `scale` (the estimate)
// decides which units appear.  A scale of exactly one minute, hour or day
// already shows that unit.
void print_time_units(unsigned long long ms, unsigned long long scale)
{
  if (scale >= kMsPerDay) printf("%llud ", ms / kMsPerDay);
  if (scale >= kMsPerHour) printf("%2lluh ", (ms / kMsPerHour) % 24);
  if (scale >= kMsPerMinute) printf("%2llum ", (ms / kMsPerMinute) % 60);
  printf("%2llu.%03llus\n", (ms / 1000) % 60, ms % 1000);
}

}  // namespace

void print_stage_time(unsigned long long elapsed_us, int classes_needed, int classes_done_before)
{
  unsigned long long ms = elapsed_us / 1000;
  unsigned long long est = ms;
  if (classes_needed > classes_done_before && classes_done_before > 0)
    est = ms * (unsigned long long)classes_needed /
          (unsigned long long)(classes_needed - classes_done_before);

  if (classes_done_before == 0)
    printf("tf(): total time spent: ");
  else
    printf("tf(): time spent since restart:   ");
  print_time_units(ms, est);
  if (classes_done_before > 0) {
    printf("      estimated total time spent: ");
    print_time_units(est, est);
  }
  printf("\n");
}

// ------------------------------------------------------------ stage driver

int tf(mystuff_t *mystuff, int selftest_class, unsigned long long k_hint, int kernel)
{
  const int mode = mystuff->mode;
  const int base = mystuff->base;
  const unsigned int exp = mystuff->exp;
  const int bit_min = mystuff->bit_min;
  const int stage_bit_max = mystuff->stage_bit_max;
  const bool simple_selftest = (mode == RUN_MODE_SIMPLE_SELFTEST);
  const bool selftest_mode = simple_selftest || mode == RUN_MODE_FULL_SELFTEST;
  const bool chatty = !simple_selftest && mystuff->verbosity >= 1;

  int factors_found = 0;
  int classes_done_before = 0;
  bool results_lost = false;  // a results-file write of this stage failed
  struct timeval stage_timer, checkpoint_timer;

  mystuff->status_header_countdown = 0;
  mystuff->ghz_days = vantorel_ghzdays(exp, bit_min, stage_bit_max);

  if (!simple_selftest) {
    printf("Starting trial factoring %s[%d]%u from 2^%d to 2^%d (%.2f GHz-days)\n", NUMBER_PREFIX,
           base, exp, bit_min, stage_bit_max, mystuff->ghz_days);
    if (mode < RUN_MODE_NORMAL || mode > RUN_MODE_FULL_SELFTEST) {
      printf("ERROR, invalid mode for tf(): %d\n", mode);
      return -1;
    }
  }

  timer_init(&stage_timer);
  timer_init(&checkpoint_timer);

  if (mystuff->addfile_status == -1) {
    mystuff->addfile_status = 0;
    timer_init(&mystuff->timer_last_addfilecheck);
  }

  mystuff->classes_done = 0;
  unsigned long long k_min = calculate_k(exp, bit_min);
  unsigned long long k_max = calculate_k(exp, stage_bit_max);

  // residue table of the base, when it has one that fits the class count
  const remainder_entry_t *table = remainder_entry_for_base(mystuff, base, 0);
  if (table == NULL) {
    if (chatty)
      printf("INFO: No known remainders for base %d, falling back to simple trial factoring.\n",
             base);
  } else if (!both_tests_possible(table->modulus)) {
    if (chatty) {
      int with_table = count_needed_classes(exp, k_min, table);
      int without_table = count_needed_classes(exp, k_min, NULL);
      printf("INFO: Remainder lookup table for base %d is incompatible to class count %d.\n", base,
             CLASS_COUNT);
      printf("INFO: Falling back to simple trial factoring (%4.2f x slower).\n",
             (double)without_table / (double)with_table);
    }
    table = NULL;
  }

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
  const bool use_checkpoints = (mode == RUN_MODE_NORMAL && mystuff->checkpoints == 1);
  if (use_checkpoints) {
    int cur_class = -1, resumed_factors = 0;
    if (checkpoint_read(base, exp, bit_min, stage_bit_max, &cur_class, &resumed_factors) == 1) {
      factors_found = resumed_factors;
      printf("\nfound a valid checkpoint file!\n");
      if (mystuff->verbosity >= 1) {
        printf("  last finished class was: %d\n", cur_class);
        printf("  found %d factor(s) already\n\n", factors_found);
      } else {
        printf("\n");
      }
      for (int c = 0; c <= cur_class; c++)
        classes_done_before += class_needed(exp, k_min + (unsigned long long)c, table);
      mystuff->classes_done = classes_done_before;
      first_class = cur_class + 1;
    }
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

    int n;
    tf_class_launcher_t launcher = NULL;
    if (kernel >= KERNEL_64BIT_MUL32 && kernel <= KERNEL_95BIT_MUL32_GS)
      launcher = tf_seam.launcher[kernel];
    if (kernel >= KERNEL_64BIT_MUL32_GS && kernel <= KERNEL_95BIT_MUL32_GS && launcher != NULL) {
      mystuff->classes_done++;
      n = launcher(k, k_max, mystuff);
    } else {
      tf_seam.sieve_init_class(exp, k, mystuff->sieve_primes);
      mystuff->classes_done++;
      if (launcher == NULL) {
        printf("ERROR: Unknown kernel selected (%d)!\n", kernel);
        return TF_ERROR;
      }
      n = launcher(k, k_max, mystuff);
    }

    cudaError_t err = cudaGetLastError();
    if (err != cudaSuccess) {
      printf("ERROR: cudaGetLastError() returned %d: %s\n", (int)err, cudaGetErrorString(err));
      return TF_ERROR;
    }

    factors_found += n;

    bool stop_stage = false;
    if (mode == RUN_MODE_NORMAL) {
      // A factor (or result) line that did not reach the results file is
      // only on the console: no checkpoint may pass its class from now on,
      // so that the next run finds the factor again.
      if (results_write_failed()) results_lost = true;
      if (use_checkpoints && !results_lost &&
          (n > 0 ||
           (long long)(timer_diff(&checkpoint_timer) / 1000000ULL) >= mystuff->checkpoint_delay ||
           mystuff->exit_requests.load() != 0)) {
        timer_init(&checkpoint_timer);
        checkpoint_write(base, exp, bit_min, stage_bit_max, c, factors_found);
      }
      if (mystuff->work_file_add_delay > 0 &&
          (long long)(timer_diff(&mystuff->timer_last_addfilecheck) / 1000000ULL) >=
              mystuff->work_file_add_delay) {
        timer_init(&mystuff->timer_last_addfilecheck);
        if (process_add_file(mystuff->workfile, mystuff->addfile, &mystuff->addfile_status,
                             mystuff->verbosity) != 0)
          mystuff->work_file_add_delay = 0;
      }
      if (mystuff->stop_after_factor > STOP_AFTER_FACTOR_BITLEVEL && factors_found > 0)
        stop_stage = true;
    }

    fflush(NULL);
    if (stop_stage) break;
  }

  if (!simple_selftest && mystuff->print_mode == PRINT_MODE_COMPACT) printf("\n");
  print_result_line(mystuff, factors_found);

  if (selftest_mode) {
    int verdict = selftest_verdict(mystuff, k_hint);
    if (mode == RUN_MODE_FULL_SELFTEST)
      print_stage_time(timer_diff(&stage_timer), mystuff->classes_needed, 0);
    return verdict;
  }

  // the last checkpoint stays when the stage's results are not all recorded:
  // the work loop keeps the stage, and the next run resumes there
  if (results_write_failed()) results_lost = true;
  if (use_checkpoints && !results_lost) checkpoint_delete(base, exp);
  print_stage_time(timer_diff(&stage_timer), mystuff->classes_needed, classes_done_before);
  return factors_found;
}
