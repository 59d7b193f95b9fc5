// The work loop in this process, with scripted class launchers (a stage of
// 960 classes then takes no time, whatever its k range, so that assignments
// of several stages can be run): a stage whose results could not be written
// stops the run after it with status 1, after "-tf" as in work-file mode;
// a work file with other hard links ends the run with status 1, at the
// start or when it gets them during a stage.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/command_line.h"
#include "driver/work_loop.h"
#include "engine/residue_table.h"
#include "engine/tf_seam.h"
#include "tests/support/file_test.h"

namespace {

int launcher_calls = 0;
void (*on_first_class)(void) = NULL;

int no_factor(unsigned long long, unsigned long long, mystuff_t *)
{
  if (launcher_calls++ == 0 && on_first_class != NULL) on_first_class();
  return 0;
}

void no_sieve(unsigned int, unsigned long long, int) {}

int count_of(const std::string &text, const std::string &part)
{
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// R[10]50021 from 2^1 to 2^58: three stages (up to 2^56, then 57 and 58).
const char kLine[] = "Factor=50021,1,58\n";

class WorkLoopStages : public tqtest::FileTest {
 protected:
  void SetUp() override
  {
    FileTest::SetUp();
    for (int k = 1; k <= KERNEL_COUNT; k++) tf_seam.launcher[k] = no_factor;
    tf_seam.sieve_init_class = no_sieve;
    launcher_calls = 0;
    on_first_class = NULL;
    m.reset(new mystuff_t());
    build_remainder_table(m.get());
    m->verbosity = 1;
    snprintf(m->workfile, sizeof(m->workfile), "worktodo.txt");
    snprintf(m->addfile, sizeof(m->addfile), "worktodo.add");
    snprintf(m->resultfile, sizeof(m->resultfile), "results.txt");
    m->mode = RUN_MODE_NORMAL;
    m->stages = 1;
    m->stop_after_factor = STOP_AFTER_FACTOR_BITLEVEL;
    m->checkpoints = 0;
    m->work_file_add_delay = 0;
    m->sieve_primes = 25000;
    m->addfile_status = -1;
  }
  void TearDown() override
  {
    tf_seam_reset();
    on_first_class = NULL;
    FileTest::TearDown();
  }

  int run_loop(bool tf_option)
  {
    command_line_t cl;
    if (tf_option) {
      cl.use_work_file = 0;
      cl.tf_base = 10;
      cl.tf_exp = 50021;
      cl.tf_bit_min = 1;
      cl.tf_bit_max = 58;
    }
    return work_loop(m.get(), &cl);
  }

  std::unique_ptr<mystuff_t> m;
};

// `torqix -tf 10 50021 1 58` with results.txt a directory: the first
// stage's result line cannot be written, and the run stops there with
// status 1 instead of going on into the stages 2^56 .. 2^58; the same in
// work-file mode, where the line stays.
TEST_F(WorkLoopStages, UnwrittenResultsStopTheRunAfterTheStage)
{
  for (bool tf_option : {true, false}) {
    SCOPED_TRACE(tf_option ? "-tf" : "work file");
    rmdir("results.txt");
    ASSERT_EQ(mkdir("results.txt", 0755), 0);
    if (!tf_option) tqtest::write_file("worktodo.txt", kLine);
    m->exit_requests.store(0);
    EXPECT_EQ(run_loop(tf_option), 1);
    build_remainder_table(m.get());  // the teardown freed it
    const std::string out = console();
    EXPECT_EQ(count_of(out, "Starting trial factoring"), 1) << out;
    EXPECT_EQ(count_of(out, "could not be written to \"results.txt\"!"), 1) << out;
    EXPECT_NE(out.find(tf_option ? "         Stopping.\n" : "         Keeping the assignment in \"worktodo.txt\"; stopping.\n"),
              std::string::npos)
        << out;
    if (!tf_option) {
      EXPECT_EQ(tqtest::read_file("worktodo.txt"), kLine);
    }
  }
  // with a results file that can be written, all three stages run
  ASSERT_EQ(rmdir("results.txt"), 0);
  EXPECT_EQ(run_loop(true), 0);
  EXPECT_EQ(count_of(console(), "Starting trial factoring"), 3);
}

// A work file with other hard links is refused with a message that says
// why, and the run ends with status 1, not as after a finished queue; also
// when the other name comes during a stage (the stage's update is refused).
TEST_F(WorkLoopStages, WorkFileWithOtherHardLinksEndsTheRunWithStatus1)
{
  const std::string refusal = "ERROR: \"worktodo.txt\" has other hard links; torqix does not use it";
  tqtest::write_file("worktodo.txt", kLine);
  ASSERT_EQ(link("worktodo.txt", "backup.txt"), 0);
  EXPECT_EQ(run_loop(false), 1);
  build_remainder_table(m.get());
  std::string out = console();
  EXPECT_EQ(count_of(out, refusal), 1) << out;
  EXPECT_EQ(out.find("can't open"), std::string::npos) << out;
  EXPECT_EQ(launcher_calls, 0);

  ASSERT_EQ(unlink("backup.txt"), 0);
  on_first_class = [] { ASSERT_EQ(link("worktodo.txt", "backup.txt"), 0); };
  EXPECT_EQ(run_loop(false), 1);
  out = console();
  EXPECT_EQ(count_of(out, "Starting trial factoring"), 1) << out;
  EXPECT_EQ(count_of(out, refusal), 1) << out;
  EXPECT_EQ(tqtest::read_file("worktodo.txt"), kLine);
  EXPECT_EQ(tqtest::read_file("backup.txt"), kLine);
}

}  // namespace
