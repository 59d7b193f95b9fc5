// The self-test gate and the work loop: assignments from the work file (or
// the one of "-tf"), stage by stage, each finished stage cleared from the
// work file once its results are recorded.
#include "driver/work_loop.h"

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/device.h"
#include "driver/signal_handler.h"
#include "engine/checkpoint.h"
#include "engine/classes.h"
#include "engine/tf.h"
#include "io/ghz_days.h"
#include "io/output.h"
#include "io/workfile.h"
#include "selftest/selftest.h"

namespace {

void print_clear_assignment_error(const mystuff_t *mystuff, int status)
{
  switch (status) {
    case WORKFILE_CANT_OPEN_WORKFILE:
      printf("ERROR: clear_assignment() / modify_assignment(): can't open \"%s\"\n", mystuff->workfile);
      break;
    case WORKFILE_CANT_OPEN_TEMPFILE:
      printf("ERROR: clear_assignment() / modify_assignment(): can't open \"__worktodo__.tmp\"\n");
      break;
    case WORKFILE_ASSIGNMENT_NOT_FOUND:
      printf("ERROR: clear_assignment() / modify_assignment(): assignment not found in \"%s\"\n",
             mystuff->workfile);
      break;
    case WORKFILE_CANT_RENAME:
      printf("ERROR: clear_assignment() / modify_assignment(): can't rename workfiles\n");
      break;
    case WORKFILE_HARD_LINKED:  // said so by clear_assignment; the run stops with status 1
    case WORKFILE_QUEUE_HELD:
      break;
    case WORKFILE_WRITE_ERROR:  // the rewrite was abandoned; the work file is unchanged
      printf("ERROR: clear_assignment() / modify_assignment(): can't write \"__worktodo__.tmp\"\n");
      break;
    default:
      printf("ERROR: clear_assignment() / modify_assignment(): Unknown error (%d)\n", status);
      break;
  }
}

// Did a write to the results file fail since the last call?  A stage whose
// result or factors could not be recorded must not be removed from the work
// file, or its factors would be lost with it.
bool results_file_failed(void) { return results_write_failed_take() != 0; }

// Splits off the first stage of the current assignment: the longest run of
// bit levels from bit_min whose k range stays within MAX_STAGE_K_RANGE, at
// least one bit level.
void first_stage(mystuff_t *mystuff)
{
  mystuff->stage_bit_max = mystuff->bit_max;
  if (mystuff->stages == 1) {
    unsigned long long k0 = calculate_k(mystuff->exp, mystuff->bit_min);
    int d = mystuff->bit_max - mystuff->bit_min;
    while (calculate_k(mystuff->exp, mystuff->bit_min + d) - k0 > MAX_STAGE_K_RANGE && d > 1) d--;
    mystuff->stage_bit_max = mystuff->bit_min + d;
  }
}

// What the next run does with the stage under way, from what its checkpoint
// file holds; `finished`: the stage ran to its end and its lines are all
// written (only the work file is behind).  `lead`, when not empty, stands
// before the sentence ("If it does, ").
void print_next_run(const mystuff_t *mystuff, const char *indent, bool finished, const std::string &lead = "")
{
  const int c = mystuff->checkpoint_class;
  char text[512];
  if (mystuff->checkpoints != 1)
    snprintf(text, sizeof(text),
             "Without checkpoints (Checkpoints=0) the next run does the stage again from its start and "
             "writes its lines once more.");
  else if (c == CHECKPOINT_STAGE_DONE)
    snprintf(text, sizeof(text), "Its checkpoint stays: the next run finds the stage finished and only updates \"%s\".",
             mystuff->workfile);
  else if (c < 0)
    snprintf(text, sizeof(text),
             "No checkpoint of the stage could be written: the next run does it again from its start and "
             "writes its lines once more.");
  else if (finished)
    snprintf(text, sizeof(text),
             "The checkpoint of the finished stage could not be written: the next run resumes it after "
             "class %d, where its last checkpoint stands, and writes its lines from there once more: those "
             "of every later class that found a factor, and the result line.",
             c);
  else
    snprintf(text, sizeof(text),
             "The next run resumes the stage after class %d, where its checkpoint stands, and writes its "
             "lines from there: those of every later class that finds a factor, and the result line.",
             c);
  std::string sentence = text;
  if (!lead.empty()) sentence = lead + (char)tolower((unsigned char)sentence[0]) + sentence.substr(1);
  printf("%s%s\n", indent, sentence.c_str());
}

// The lines of the stage that reached no file (they are on the console
// only, in their console form): given in their results-file form, so that
// the user can keep them.
void print_unwritten_lines(const char *indent)
{
  const std::vector<std::string> &lines = results_unwritten();
  if (lines.empty()) return;
  printf("%sThese lines of it are in no file; keep them:\n", indent);
  for (const std::string &l : lines) printf("%s%s", indent, l.c_str());
}

// The stage's result or a factor did not reach the results file: it is only
// on the console.  What holds depends on the work file: while it holds the
// stage's line, the next run does the stage from its checkpoint on; once
// that line is gone (changed or removed meanwhile), nothing does the stage
// again unless it is queued again.
void report_unrecorded_results(const mystuff_t *mystuff, int use_work_file)
{
  const char *in = "         ";
  printf("WARNING: the results of %s[%d]%u from 2^%d to 2^%d could not be written to \"%s\"!\n",
         NUMBER_PREFIX, mystuff->base, mystuff->exp, mystuff->bit_min, mystuff->stage_bit_max,
         mystuff->resultfile);
  if (!use_work_file) {
    printf("%sStopping.\n", in);
    print_next_run(mystuff, in, false);
    return;
  }
  char *workfile = const_cast<char *>(mystuff->workfile);
  const int holds = work_file_holds(workfile, mystuff->base, mystuff->exp, mystuff->bit_min, mystuff->bit_max);
  if (holds == 1) {
    printf("%sKeeping the assignment in \"%s\"; stopping.\n", in, mystuff->workfile);
    print_next_run(mystuff, in, false);
    return;
  }
  if (holds == 0) {
    const int c = mystuff->checkpoints == 1 ? mystuff->checkpoint_class : -1;
    printf("%s\"%s\" no longer holds its line (changed or removed meanwhile): nothing does the stage again\n"
           "%sunless it is queued again; stopping.\n",
           in, mystuff->workfile, in);
    if (c >= 0)
      printf("%sIts checkpoint stays: queued again, the stage resumes after class %d.\n", in, c);
    else
      printf("%sQueued again, the stage runs from its start.\n", in);
  } else {
    printf("%s\"%s\" could not be read to see whether it still holds the assignment; stopping.\n", in,
           mystuff->workfile);
    print_next_run(mystuff, in, false, "If it does, ");
  }
  print_unwritten_lines(in);
}

// The work file could not be updated after a stage whose results are
// written: the reason, and what the next run does.
void report_queue_not_updated(const mystuff_t *mystuff, int status)
{
  const char *why = workfile_failure();
  if (why[0] != '\0') printf("       %s\n", why);
  if (status == WORKFILE_QUEUE_HELD)
    printf("       %s[%d]%u from 2^%d to 2^%d is done and its results are written, but its queue is "
           "another torqix's now; stopping.\n",
           NUMBER_PREFIX, mystuff->base, mystuff->exp, mystuff->bit_min, mystuff->stage_bit_max);
  else
    printf("       %s[%d]%u from 2^%d to 2^%d is done and its results are written, but \"%s\" still "
           "holds it; stopping.\n",
           NUMBER_PREFIX, mystuff->base, mystuff->exp, mystuff->bit_min, mystuff->stage_bit_max,
           mystuff->workfile);
  print_next_run(mystuff, "       ", true);
}

// The work file no longer holds the line of a stage whose results are
// written (another program or the user changed or removed it meanwhile):
// nothing of it is queued, so nothing of it is left to do.
void report_line_gone(const mystuff_t *mystuff)
{
  printf("       %s[%d]%u from 2^%d to 2^%d is done and its results are written; \"%s\" no longer "
         "holds its line (changed or removed meanwhile),\n",
         NUMBER_PREFIX, mystuff->base, mystuff->exp, mystuff->bit_min, mystuff->stage_bit_max,
         mystuff->workfile);
  if (mystuff->stage_bit_max < mystuff->bit_max)
    printf("       so its bit levels from 2^%d to 2^%d are left out; going on with the next "
           "assignment.\n",
           mystuff->stage_bit_max, mystuff->bit_max);
  else
    printf("       so going on with the next assignment.\n");
}

bool stop_requested(const mystuff_t *mystuff) { return mystuff->exit_requests.load() != 0; }

// Takes the next assignment into the state record: the next line of the
// work file, or the one of "-tf".  False when the work file has none (the
// message printed); a work file that is refused (other hard links) also
// sets *status to 1.
bool next_assignment(mystuff_t *mystuff, const command_line_t *cl, int *status)
{
  if (!cl->use_work_file) {
    mystuff->base = cl->tf_base;
    mystuff->exp = cl->tf_exp;
    mystuff->bit_min = cl->tf_bit_min;
    mystuff->bit_max = cl->tf_bit_max;
    return true;
  }
  int s = get_next_assignment(mystuff->workfile, &mystuff->base, &mystuff->exp, &mystuff->bit_min,
                              &mystuff->bit_max, NULL, mystuff->verbosity);
  if (s == WORKFILE_CANT_OPEN) {
    // A missing work file is the normal end of the work; one that is there
    // but cannot be read is a failure, which a script that fetches work when
    // torqix ends well must learn of.
    printf("ERROR: get_next_assignment(): can't open \"%s\"\n", mystuff->workfile);
    if (!workfile_missing()) {
      printf("       %s\n", workfile_failure());
      *status = 1;
    }
    return false;
  } else if (s == WORKFILE_HARD_LINKED || s == WORKFILE_QUEUE_HELD) {  // said so by get_next_assignment
    *status = 1;
    return false;
  } else if (s == WORKFILE_NO_VALID_ASSIGNMENT) {
    printf("ERROR: get_next_assignment(): no valid assignment found in \"%s\"\n", mystuff->workfile);
    return false;
  } else if (s != WORKFILE_OK) {
    printf("ERROR: get_next_assignment(): Unknown error (%d)\n", s);
    return false;
  }
  return true;
}

// How the stages of one assignment ended.
enum assignment_end {
  ASSIGNMENT_DONE,     // every stage ran and was cleared: the loop may go on
  ASSIGNMENT_STOPPED,  // the work loop ends here (stop request, unrecorded
                       // results or a work file that could not be rewritten)
  ASSIGNMENT_FAILED    // the program ends at once with status 1
};

// Runs the stages of the current assignment, clearing each finished one from
// the work file.  Results that could not be recorded set *status to 1.
assignment_end run_stages(mystuff_t *mystuff, int use_work_file, int *status)
{
  first_stage(mystuff);
  while (mystuff->stage_bit_max <= mystuff->bit_max) {
    if (stop_requested(mystuff)) return ASSIGNMENT_STOPPED;
    fflush(stdout);
    results_unwritten_clear();
    int r = tf(mystuff, 0, 0, KERNEL_AUTO);
    if (r == TF_ERROR) return ASSIGNMENT_FAILED;
    if (r == TF_QUIT) {  // a stop request; the line stays as it is
      if (results_file_failed()) {
        // tf wrote no checkpoint past the factor: the next run finds it again
        report_unrecorded_results(mystuff, use_work_file);
        *status = 1;
      }
      return ASSIGNMENT_STOPPED;
    }
    if (r < 0) {
      printf("ERROR: tf() returned %d for %s[%d]%u from 2^%d to 2^%d\n", r, NUMBER_PREFIX, mystuff->base,
             mystuff->exp, mystuff->bit_min, mystuff->stage_bit_max);
      return ASSIGNMENT_FAILED;
    }

    int bit_min_new;
    if (mystuff->stop_after_factor > 0 && r > 0) {
      mystuff->stage_bit_max = mystuff->bit_max;
      bit_min_new = 0;
    } else {
      bit_min_new = (mystuff->stage_bit_max == mystuff->bit_max) ? 0 : mystuff->stage_bit_max;
    }

    if (results_file_failed()) {
      // the stage's result (and any factor) is only on the console: keep
      // the line so that the stage runs again, and stop the run here, in
      // work-file mode and after "-tf" alike
      report_unrecorded_results(mystuff, use_work_file);
      *status = 1;
      return ASSIGNMENT_STOPPED;
    }
    if (use_work_file) {
      const int clear_result = clear_assignment(mystuff->workfile, mystuff->base, mystuff->exp,
                                                mystuff->bit_min, mystuff->bit_max, bit_min_new);
      if (clear_result == WORKFILE_ASSIGNMENT_NOT_FOUND ||
          (clear_result == WORKFILE_CANT_OPEN_WORKFILE && workfile_missing())) {
        // The line went from under the stage (the queue was rewritten
        // without it, or removed): nothing is queued, and the stage's lines are
        // written, so its checkpoint goes and the loop takes the next
        // assignment; queued again, the stage then runs again.
        print_clear_assignment_error(mystuff, clear_result);
        report_line_gone(mystuff);
        if (mystuff->checkpoints == 1) checkpoint_delete(mystuff->base, mystuff->exp);
        return ASSIGNMENT_DONE;
      }
      if (clear_result != 0) {
        // The stage is done and recorded, but the queue still holds it:
        // going on would only fail again, and a status 0 would tell a
        // script that all is well.  The stage's checkpoint stays, so the
        // next run finds it finished and only updates the queue (or, where
        // its finished mark could not be written, resumes it: said so).
        print_clear_assignment_error(mystuff, clear_result);
        report_queue_not_updated(mystuff, clear_result);
        *status = 1;
        return ASSIGNMENT_STOPPED;
      }
    }
    // the stage's line is updated (or there is none): its checkpoint has
    // served
    if (mystuff->checkpoints == 1) checkpoint_delete(mystuff->base, mystuff->exp);

    mystuff->bit_min = mystuff->stage_bit_max;
    mystuff->stage_bit_max++;
  }
  return ASSIGNMENT_DONE;
}

}  // namespace

int work_loop(mystuff_t *mystuff, const command_line_t *cl)
{
  register_signal_handler(mystuff);
  results_file_failed();  // nothing of the self-test counts here

  if (!cl->use_work_file) {
    mystuff->work_file_add_delay = 0;
  } else if (mystuff->work_file_add_delay != 0) {
    if (process_add_file(mystuff->workfile, mystuff->addfile, &mystuff->addfile_status, mystuff->verbosity) != 0)
      mystuff->work_file_add_delay = 0;
  }

  int status = 0;  // exit status after the teardown
  for (;;) {
    if (!next_assignment(mystuff, cl, &status)) break;

    if (mystuff->verbosity >= 1)
      printf("got assignment: base=%d exp=%u bit_min=%d bit_max=%d (%.2f GHz-days)\n", mystuff->base,
             mystuff->exp, mystuff->bit_min, mystuff->bit_max,
             vantorel_ghzdays(mystuff->exp, mystuff->bit_min, mystuff->bit_max));

    if (mystuff->sieve_on_gpu != 0 && mystuff->exp < mystuff->gpu_sieve_min_exp) {
      printf("ERROR: GPU sieve requested but current settings don't allow exponents below\n");
      printf("       %u. You can decrease the value of GPUSievePrimes in torqix.ini \n",
             mystuff->gpu_sieve_min_exp);
      printf("       lower this limit.\n");
      return 1;
    }

    assignment_end end = run_stages(mystuff, cl->use_work_file, &status);
    if (end == ASSIGNMENT_FAILED) return 1;
    if (end == ASSIGNMENT_STOPPED) break;
    if (!cl->use_work_file) break;
    if (stop_requested(mystuff)) break;
  }

  if (cl->use_work_file && add_file_failed()) {
    // the add file's lines are not in the queue (or, after a merge whose
    // taken file could not be deleted, stand there to be merged again)
    printf("ERROR: \"%s\" could not be merged into \"%s\" (see the warning above); the next start tries "
           "again.\n",
           mystuff->addfile, mystuff->workfile);
    status = 1;
  }
  teardown(mystuff);
  return status;
}

int run(mystuff_t *mystuff, const command_line_t *cl)
{
  if (mystuff->mode != RUN_MODE_NORMAL) {
    // The verdict is on the console and in the status: a script that runs
    // the full self-test to vet a machine must not read a failed one as
    // passed.
    const int result = selftest(mystuff, SELFTEST_FULL);
    teardown(mystuff);
    return result == 0 ? 0 : 1;
  }
  mystuff->mode = RUN_MODE_SIMPLE_SELFTEST;
  printf("running a simple selftest...\n");
  if (selftest(mystuff, SELFTEST_SIMPLE) != 0) return 1;
  mystuff->mode = RUN_MODE_NORMAL;

  return work_loop(mystuff, cl);
}
