// The folder's files shared and failing, on the built program: a second
// torqix in a folder where one runs, a killed one's lock, a work file that
// cannot be rewritten after a stage (each cause), and a kill between a
// stage's results and the rewrite.  Every failure is injected at a named
// file call by the test build's knobs, and every signal follows an event of
// the program's output, so nothing here depends on timing.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "e2e_support.h"
#include "run_torqix.h"
#include "sharing_support.h"

namespace {

using sharing::kFirst;
using sharing::kQueue;
using sharing::expect_each_line_once;
using sharing::kSecond;
using sharing::settings;

std::string checkpoint_file(const e2e::assignment &a)
{
  return "R_" + std::to_string(a.base) + "_" + std::to_string(a.exp) + ".ckp";
}

// ------------------------------------------------------------ folder lock

// A second torqix in a folder where one runs (stopped while it holds its
// assignment) refuses to start before it touches any file, with the first
// one's process id and status 1, in work-file mode and with -tf alike; -h
// writes nothing and needs no lock.  The first one then runs its work
// whole, each result line once.
TEST(FolderLock, SecondInstanceIsRefusedAndTheFirstRunsWhole)
{
  scratch_dir dir;
  dir.write("torqix.ini", settings());
  dir.write("worktodo.txt", kQueue);
  torqix_process first(dir, {}, {}, "-first");
  ASSERT_TRUE(first.wait_for_output("got assignment: ")) << first.out();
  first.send(SIGSTOP);
  const std::map<std::string, std::string> before = sharing::listing(dir.path());
  EXPECT_EQ(dir.read("torqix.lock"), std::to_string(first.pid()) + "\n");

  const std::vector<std::vector<std::string>> refused = {{}, {"-tf", "10", "2866499", "20", "24"}};
  for (const std::vector<std::string> &args : refused) {
    SCOPED_TRACE(args.empty() ? "work file" : "-tf");
    torqix_process second(dir, args, {}, "-second");
    run_result r = second.finish(120);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "ERROR: another torqix runs in this folder (process " + std::to_string(first.pid()) +
                         "): it holds \"torqix.lock\".\n"
                         "       One torqix at a time can work in a folder; this one does not start.\n");
    EXPECT_EQ(sharing::listing(dir.path()), before) << "the refused instance touched a file";
  }
  torqix_process help(dir, {"-h"}, {}, "-help");
  EXPECT_EQ(help.finish(60).status, 0);

  first.send(SIGCONT);
  run_result r = first.finish(600);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(dir.read("worktodo.txt"), "");
  expect_each_line_once(dir.read("results.txt"), {&kFirst, &kSecond});
  EXPECT_TRUE(e2e::leftover_files(dir).empty());
}

// The lock is the system's (flock): a torqix killed with SIGKILL leaves the
// lock file, but no lock, and the next start runs.
TEST(FolderLock, KilledInstanceLeavesNoLock)
{
  scratch_dir dir;
  dir.write("torqix.ini", settings());
  dir.write("worktodo.txt", kQueue);
  {
    torqix_process killed(dir, {}, {}, "-killed");
    ASSERT_TRUE(killed.wait_for_output("got assignment: ")) << killed.out();
    killed.send(SIGKILL);
    EXPECT_EQ(killed.finish(60).term_signal, SIGKILL);
  }
  EXPECT_TRUE(dir.exists("torqix.lock"));
  run_result r = run_torqix(dir, {}, {}, 600);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(e2e::contains(r.out, "another torqix")) << r.out;
  EXPECT_EQ(dir.read("worktodo.txt"), "");
}

// ------------------------------------------- a work file that is not updated

struct queue_case {
  const char *name;
  std::vector<std::string> knobs;  // for the first run
  std::string message;             // the failure's lines, before the summary
  // set-up before the first run, the event of its pause (if any), and the
  // cure before the second run
  void (*set_up)(const scratch_dir &dir);
  void (*at_pause)(const scratch_dir &dir);
  void (*cure)(const scratch_dir &dir);
};

void nothing(const scratch_dir &) {}
void make_directory_at_temp(const scratch_dir &dir) { ASSERT_EQ(mkdir(dir.file("__worktodo__.tmp").c_str(), 0755), 0); }
void remove_directory_at_temp(const scratch_dir &dir) { ASSERT_EQ(rmdir(dir.file("__worktodo__.tmp").c_str()), 0); }
void link_work_file(const scratch_dir &dir)
{
  ASSERT_EQ(link(dir.file("worktodo.txt").c_str(), dir.file("worktodo.bak").c_str()), 0);
}
void unlink_second_name(const scratch_dir &dir) { ASSERT_EQ(unlink(dir.file("worktodo.bak").c_str()), 0); }

const char CANT_OPEN_TEMP[] = "ERROR: clear_assignment() / modify_assignment(): can't open \"__worktodo__.tmp\"\n";
const char CANT_WRITE_TEMP[] = "ERROR: clear_assignment() / modify_assignment(): can't write \"__worktodo__.tmp\"\n";

// Each way the rewrite of the work file can fail after a stage whose
// results are written: the run stops after that stage with the file and
// the reason and status 1, the work file as it was and the stage's
// checkpoint saying that it is finished; the next run (the cause cured)
// only updates the work file for it and goes on, and no line of the
// results file is written twice.
const queue_case queue_cases[] = {
    {"FullDisk", {"TORQIX_IO_FAULT=write:__worktodo__.tmp"},
     std::string(CANT_WRITE_TEMP) + "       \"__worktodo__.tmp\": No space left on device\n", nothing, nullptr,
     nothing},
    {"FailedFlush", {"TORQIX_IO_FAULT=fsync:__worktodo__.tmp"},
     std::string(CANT_WRITE_TEMP) + "       \"__worktodo__.tmp\": Input/output error\n", nothing, nullptr, nothing},
    {"ReadOnlyFolder", {"TORQIX_IO_FAULT=create:__worktodo__.tmp"},
     std::string(CANT_OPEN_TEMP) + "       \"__worktodo__.tmp\": Permission denied\n", nothing, nullptr, nothing},
    {"FailedRename", {"TORQIX_IO_FAULT=rename:__worktodo__.tmp"},
     "ERROR: clear_assignment() / modify_assignment(): can't rename workfiles\n"
     "       \"__worktodo__.tmp\" renamed over \"worktodo.txt\": Input/output error\n",
     nothing, nullptr, nothing},
    {"DirectoryAtTheTemporaryName", {}, std::string(CANT_OPEN_TEMP) + "       \"__worktodo__.tmp\": Is a directory\n",
     make_directory_at_temp, nullptr, remove_directory_at_temp},
    // the hard link comes while the stage's factor line is flushed
    {"HardLinkDuringTheStage", {"TORQIX_IO_PAUSE=fsync:results.txt"},
     "ERROR: \"worktodo.txt\" has other hard links; torqix does not use it, as its rewrite would leave the old "
     "queue under the other names\n",
     nothing, link_work_file, unlink_second_name},
};

class QueueFailure : public ::testing::TestWithParam<queue_case> {};

TEST_P(QueueFailure, StopsWithStatusOneAndTheNextRunOnlyUpdatesTheWorkFile)
{
  const queue_case &c = GetParam();
  scratch_dir dir;
  dir.write("torqix.ini", settings());
  dir.write("worktodo.txt", kQueue);
  c.set_up(dir);
  {
    torqix_process p(dir, {}, c.knobs);
    if (c.at_pause != nullptr) {
      ASSERT_TRUE(p.wait_for_output("torqix_knobs: paused at ")) << p.out();
      c.at_pause(dir);
      p.send(SIGCONT);
    }
    run_result r = p.finish(600);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(e2e::contains(r.out, c.message + "       R[23]3300019 from 2^25 to 2^27 is done and its results "
                                                 "are written, but \"worktodo.txt\" still holds it; stopping.\n"
                                                 "       Its checkpoint stays: the next run finds the stage "
                                                 "finished and only updates \"worktodo.txt\".\n"))
        << r.out;
    EXPECT_FALSE(e2e::contains(r.out, "got assignment: base=10")) << "the run went on";
    EXPECT_EQ(dir.read("worktodo.txt"), kQueue);
    EXPECT_EQ(dir.read(checkpoint_file(kFirst)), checkpoint_line(23, 3300019, 25, 27, 4620, 1));
    expect_each_line_once(dir.read("results.txt"), {&kFirst});
  }
  c.cure(dir);
  run_result r = run_torqix(dir, {}, {}, 600);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(e2e::contains(r.out, "found a valid checkpoint file!\n  the stage is finished and its results are in "
                                   "\"results.txt\" already (1 factor(s));\n  only the work file is behind\n"))
      << r.out;
  EXPECT_EQ(dir.read("worktodo.txt"), "");
  expect_each_line_once(dir.read("results.txt"), {&kFirst, &kSecond});
  EXPECT_TRUE(e2e::leftover_files(dir).empty());
}

INSTANTIATE_TEST_SUITE_P(Causes, QueueFailure, ::testing::ValuesIn(queue_cases),
                         [](const ::testing::TestParamInfo<queue_case> &i) { return i.param.name; });

// A kill after a stage's results are written and before its line in the
// work file is updated (the process stopped at the rewrite's first file
// call, then killed): the next run finds the stage finished, updates the
// work file and goes on, and writes none of the stage's lines again.
TEST(QueueFailure, KillBetweenTheResultsAndTheRewriteWritesNothingTwice)
{
  scratch_dir dir;
  dir.write("torqix.ini", settings());
  dir.write("worktodo.txt", kQueue);
  {
    torqix_process p(dir, {}, {"TORQIX_IO_PAUSE=create:__worktodo__.tmp"});
    ASSERT_TRUE(p.wait_for_output("torqix_knobs: paused at ")) << p.out();
    p.send(SIGKILL);
    EXPECT_EQ(p.finish(60).term_signal, SIGKILL);
  }
  EXPECT_EQ(dir.read("worktodo.txt"), kQueue);
  expect_each_line_once(dir.read("results.txt"), {&kFirst});
  run_result r = run_torqix(dir, {}, {}, 600);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(dir.read("worktodo.txt"), "");
  expect_each_line_once(dir.read("results.txt"), {&kFirst, &kSecond});
  EXPECT_TRUE(e2e::leftover_files(dir).empty());
}

// Checkpoints that cannot be written (every write of the first
// assignment's checkpoint fails, its finished stage's among them): warned
// about once per stage, and the run goes on; the work file is updated all
// the same, so no checkpoint is needed to keep the stage from running
// again, and none stays behind.
TEST(QueueFailure, CheckpointsThatCannotBeWrittenCostNothing)
{
  scratch_dir dir;
  dir.write("torqix.ini", settings());
  dir.write("worktodo.txt", kQueue);
  run_result r = run_torqix(dir, {}, {"TORQIX_IO_FAULT=create:" + checkpoint_file(kFirst) + ".tmp"}, 600);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(e2e::count_of(r.out, "WARNING, could not write checkpoint file \"" + checkpoint_file(kFirst) + "\""), 1)
      << r.out;
  EXPECT_EQ(dir.read("worktodo.txt"), "");
  expect_each_line_once(dir.read("results.txt"), {&kFirst, &kSecond});
  EXPECT_TRUE(e2e::leftover_files(dir).empty());
}

}  // namespace
