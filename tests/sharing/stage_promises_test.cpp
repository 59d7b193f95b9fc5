// What a run says of a stage it could not record whole, held against what
// the next run does: a finished stage whose checkpoint could not be written
// (file knobs, a full tmpfs, a folder its user may not write), a line that
// another program removed from the work file while its stage ran, and a
// results write that fails in the middle of a stage.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <memory>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "e2e_support.h"
#include "run_torqix.h"
#include "sharing_support.h"

namespace {

using sharing::kFirst;
using sharing::kQueue;
using sharing::kSecond;
using sharing::settings;

const char kCheckpoint[] = "R_23_3300019.ckp";

// The factor lines and the result lines of the number of `a` in a results
// file; every factor line's factor divides the number.
struct line_counts {
  int factors = 0, results = 0;
};
line_counts count_lines(const std::string &results, const e2e::assignment &a)
{
  std::vector<e2e::factor_line> factors;
  std::vector<e2e::result_line> stages;
  std::vector<std::string> other;
  e2e::parse_results(results, &factors, &stages, &other);
  EXPECT_TRUE(other.empty()) << results;
  line_counts n;
  for (const e2e::factor_line &l : factors)
    if (l.base == a.base && l.exp == a.exp) {
      n.factors++;
      EXPECT_TRUE(e2e::divides_number_decimal(a.base, a.exp, l.factor)) << l.factor;
    }
  for (const e2e::result_line &l : stages)
    if (l.base == a.base && l.exp == a.exp) n.results++;
  return n;
}

void expect_counts(const std::string &results, const e2e::assignment &a, int factors, int result_lines)
{
  const line_counts n = count_lines(results, a);
  EXPECT_EQ(n.factors, factors) << a.line << results;
  EXPECT_EQ(n.results, result_lines) << a.line << results;
}

const char NOT_UPDATED[] = "       R[23]3300019 from 2^25 to 2^27 is done and its results are written, but "
                           "\"worktodo.txt\" still holds it; stopping.\n";
const char CANT_WRITE_TEMP[] = "ERROR: clear_assignment() / modify_assignment(): can't write \"__worktodo__.tmp\"\n"
                               "       \"__worktodo__.tmp\": No space left on device\n";
const char RESUMES_AFTER_6[] =
    "       The checkpoint of the finished stage could not be written: the next run resumes it after class 6, "
    "where its last checkpoint stands, and writes its lines from there once more: those of every later class "
    "that found a factor, and the result line.\n";
const char FROM_ITS_START[] = "       No checkpoint of the stage could be written: the next run does it again from its "
                              "start and writes its lines once more.\n";

// Runs the queue again once the fault is gone and checks that the next run
// does what the first one said: the first stage's lines written again as
// often as promised, the second assignment once, the queue used up.
void expect_next_run(const scratch_dir &dir, const run_place &place, int first_factors, int first_results)
{
  torqix_process p(dir, {}, {}, "-next", place);
  run_result r = p.finish(600);
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string in = place.subdir.empty() ? "" : place.subdir + "/";
  EXPECT_EQ(dir.read(in + "worktodo.txt"), "");
  const std::string results = dir.read(in + "results.txt");
  expect_counts(results, kFirst, first_factors, first_results);
  expect_counts(results, kSecond, 1, 1);
}

// ------------------------------------- a finished stage without its mark

struct mark_case {
  const char *name;
  std::vector<std::string> more_settings;
  std::string faults;      // TORQIX_IO_FAULT of the first run
  std::string promise;     // what it says the next run does
  int checkpoint_class;    // the checkpoint it leaves, -1 for none
  int factors, results;    // the first stage's lines after the next run
};

// The work file cannot be rewritten after the first stage, and the
// checkpoint that marks the stage finished could not be written either:
// the run says what the next run really does, and the next run does just
// that (the lines it writes once more are counted).
const mark_case mark_cases[] = {
    // the checkpoint after class 6 (its factor) is written, the mark is not
    {"MarkNotWritten", {}, "write:__worktodo__.tmp,create:R_23_3300019.ckp.tmp@2", RESUMES_AFTER_6, 6, 1, 2},
    {"NoCheckpointAtAll", {}, "write:__worktodo__.tmp,create:R_23_3300019.ckp.tmp", FROM_ITS_START, -1, 2, 2},
    {"CheckpointsOff", {"Checkpoints=0"}, "write:__worktodo__.tmp",
     "       Without checkpoints (Checkpoints=0) the next run does the stage again from its start and writes its "
     "lines once more.\n",
     -1, 2, 2},
};

class FinishedStage : public ::testing::TestWithParam<mark_case> {};

TEST_P(FinishedStage, SaysWhatTheNextRunDoes)
{
  const mark_case &c = GetParam();
  scratch_dir dir;
  dir.write("torqix.ini", settings(c.more_settings));
  dir.write("worktodo.txt", kQueue);
  run_result r = run_torqix(dir, {}, {"TORQIX_IO_FAULT=" + c.faults}, 600);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(e2e::contains(r.out, std::string(CANT_WRITE_TEMP) + NOT_UPDATED + c.promise)) << r.out;
  EXPECT_EQ(dir.read("worktodo.txt"), kQueue);
  if (c.checkpoint_class < 0)
    EXPECT_FALSE(dir.exists(kCheckpoint));
  else
    EXPECT_EQ(dir.read(kCheckpoint), checkpoint_line(23, 3300019, 25, 27, c.checkpoint_class, 1));
  expect_counts(dir.read("results.txt"), kFirst, 1, 1);
  expect_next_run(dir, run_place(), c.factors, c.results);
}

INSTANTIATE_TEST_SUITE_P(Checkpoints, FinishedStage, ::testing::ValuesIn(mark_cases),
                         [](const ::testing::TestParamInfo<mark_case> &i) { return i.param.name; });

// The run of MarkNotWritten twice: the second run resumes the stage after
// class 6, and its finished mark and its queue update fail again.  It
// still says that the next run resumes after class 6, where the checkpoint
// it resumed from stands, and the next run does so: the stage's result line
// stands three times, its factor line (class 6) once.
TEST(FinishedStage, AResumedStageThatFailsAgain)
{
  scratch_dir dir;
  dir.write("torqix.ini", settings());
  dir.write("worktodo.txt", kQueue);
  const std::string expected = std::string(CANT_WRITE_TEMP) + NOT_UPDATED + RESUMES_AFTER_6;
  run_result r = run_torqix(dir, {}, {"TORQIX_IO_FAULT=write:__worktodo__.tmp,create:R_23_3300019.ckp.tmp@2"}, 600);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(e2e::contains(r.out, expected)) << r.out;
  r = run_torqix(dir, {}, {"TORQIX_IO_FAULT=write:__worktodo__.tmp,create:R_23_3300019.ckp.tmp"}, 600);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(e2e::contains(r.out, "  last finished class was: 6\n")) << r.out;
  EXPECT_TRUE(e2e::contains(r.out, expected)) << r.out;
  EXPECT_EQ(dir.read(kCheckpoint), checkpoint_line(23, 3300019, 25, 27, 6, 1));
  expect_next_run(dir, run_place(), 1, 3);
}

// A tmpfs of `kib` KiB mounted at `path` in this test process's own mount
// namespace (made at the first call), unmounted when the guard goes; where
// that is not permitted, mounted() is false.
class small_disk {
 public:
  small_disk(const std::string &path, int kib) : path_(path)
  {
    static const bool own_namespace =
        unshare(CLONE_NEWNS) == 0 && mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) == 0;
    if (!own_namespace || mkdir(path.c_str(), 0755) != 0) return;
    mounted_ = mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + std::to_string(kib) + "k").c_str()) == 0;
  }
  ~small_disk()
  {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

  // Fills what is left with a file `name`; true when the disk is full.
  bool fill(const std::string &name) const
  {
    int fd = open((path_ + "/" + name).c_str(), O_WRONLY | O_CREAT, 0644);
    if (fd < 0) return false;
    char page[4096] = {0};
    while (write(fd, page, sizeof(page)) > 0) {
    }
    const bool full = errno == ENOSPC;
    close(fd);
    return full;
  }

 private:
  std::string path_;
  bool mounted_ = false;
};

// The same on a real full disk: a 64 KiB tmpfs as the working folder, the
// disk filled while the checkpoint after class 6 is renamed into place.
// The result line still fits in the results file's page, but the stage's
// finished mark and the new work file find no room.
TEST(FinishedStage, FullTmpfsWhileTheStageRuns)
{
  scratch_dir dir;
  small_disk disk(dir.file("disk"), 64);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  dir.write("disk/torqix.ini", settings());
  dir.write("disk/worktodo.txt", kQueue);
  run_place place;
  place.subdir = "disk";
  {
    torqix_process p(dir, {}, {"TORQIX_IO_PAUSE=rename:R_23_3300019.ckp.tmp"}, "", place);
    ASSERT_TRUE(p.wait_for_output("torqix_knobs: paused at ")) << p.out();
    ASSERT_TRUE(disk.fill("filler"));
    p.send(SIGCONT);
    run_result r = p.finish(600);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(e2e::contains(r.out, "WARNING, could not write checkpoint file \"R_23_3300019.ckp\"\n")) << r.out;
    EXPECT_TRUE(e2e::contains(r.out, std::string(CANT_WRITE_TEMP) + NOT_UPDATED + RESUMES_AFTER_6)) << r.out;
    EXPECT_EQ(dir.read("disk/worktodo.txt"), kQueue);
    EXPECT_EQ(dir.read("disk/" + std::string(kCheckpoint)), checkpoint_line(23, 3300019, 25, 27, 6, 1));
    expect_counts(dir.read("disk/results.txt"), kFirst, 1, 1);
  }
  ASSERT_EQ(unlink(dir.file("disk/filler").c_str()), 0);
  expect_next_run(dir, place, 1, 2);
}

// A folder that its user may not write, whose files the user may (its lock
// files among them, which torqix could not make there): torqix as user
// nobody (the test runs as root) writes its results, but no checkpoint and
// no new work file can be made there.
TEST(FinishedStage, FolderTheUserMayNotWrite)
{
  scratch_dir dir;
  const std::string why = sharing::why_nobody_cannot_run(dir);
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(mkdir(dir.file("ro").c_str(), 0755), 0);
  dir.write("ro/torqix.ini", settings());
  dir.write("ro/worktodo.txt", kQueue);
  dir.write("ro/results.txt", "");
  dir.write("ro/torqix.lock", "");
  dir.write("ro/__worktodo__.lock", "");
  for (const char *name : {"ro/worktodo.txt", "ro/results.txt", "ro/torqix.lock", "ro/__worktodo__.lock"})
    ASSERT_EQ(chmod(dir.file(name).c_str(), 0666), 0);
  run_place place;
  place.subdir = "ro";
  place.uid = sharing::kNobody;
  {
    torqix_process p(dir, {}, {}, "", place);
    run_result r = p.finish(600);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(e2e::contains(r.out, "ERROR: clear_assignment() / modify_assignment(): can't open "
                                     "\"__worktodo__.tmp\"\n       \"__worktodo__.tmp\": Permission denied\n" +
                                         std::string(NOT_UPDATED) + FROM_ITS_START))
        << r.out;
    EXPECT_EQ(dir.read("ro/worktodo.txt"), kQueue);
    EXPECT_FALSE(dir.exists("ro/" + std::string(kCheckpoint)));
    expect_counts(dir.read("ro/results.txt"), kFirst, 1, 1);
  }
  place.uid = -1;  // the folder's owner runs it next
  expect_next_run(dir, place, 2, 2);
}

// ------------------------------------------ a line gone from the work file

// While the first stage runs (stopped as its factor line is flushed), a
// fetch script replaces the work file with one that no longer holds that
// line.  The run says so, removes the stage's checkpoint (its lines are
// written and nothing of it is queued) and goes on with the next
// assignment, status 0.  Queued again later, the stage runs again.
TEST(LineGone, TheRunGoesOnAndTheStageQueuedAgainRuns)
{
  scratch_dir dir;
  dir.write("torqix.ini", settings());
  dir.write("worktodo.txt", kQueue);
  {
    torqix_process p(dir, {}, {"TORQIX_IO_PAUSE=fsync:results.txt"});
    ASSERT_TRUE(p.wait_for_output("torqix_knobs: paused at ")) << p.out();
    sharing::rename_new_queue_in(dir, kSecond.line);
    p.send(SIGCONT);
    run_result r = p.finish(600);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(e2e::contains(r.out, "ERROR: clear_assignment() / modify_assignment(): assignment not found in "
                                     "\"worktodo.txt\"\n       R[23]3300019 from 2^25 to 2^27 is done and its "
                                     "results are written; \"worktodo.txt\" no longer holds its line (changed or "
                                     "removed meanwhile),\n       so going on with the next assignment.\n"))
        << r.out;
    EXPECT_FALSE(e2e::contains(r.out, "still holds")) << r.out;
    EXPECT_TRUE(e2e::contains(r.out, "got assignment: base=10 exp=2866499")) << r.out;
    EXPECT_EQ(dir.read("worktodo.txt"), "");
    EXPECT_FALSE(dir.exists(kCheckpoint));
    expect_counts(dir.read("results.txt"), kFirst, 1, 1);
    expect_counts(dir.read("results.txt"), kSecond, 1, 1);
  }
  dir.write("worktodo.txt", kFirst.line);
  run_result r = run_torqix(dir, {}, {}, 600);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(e2e::contains(r.out, "found a valid checkpoint file!")) << r.out;
  EXPECT_EQ(dir.read("worktodo.txt"), "");
  expect_counts(dir.read("results.txt"), kFirst, 2, 2);
  EXPECT_TRUE(e2e::leftover_files(dir).empty());
}

// ------------------------------------ a results write that fails mid-stage

// R[-3]1100041 has several factors from 2^1 to 2^48, the first two in the
// classes 6 (k = 6) and 105 (k = 105).  The results file's second write
// fails, the disk full: injected, or on a 64 KiB tmpfs filled once the
// checkpoint after class 6 is written, where the results file's page holds
// only 29 bytes of the second factor's line (taken back).  The stage stops
// at the end of class 105, as on a stop request, with its checkpoint at
// class 6, and the run ends with status 1, the warning giving the reason.
// The next run does the stage from class 7 on, and the results file ends as
// that of a run without a fault: every line once.
const e2e::assignment kMidStage = {-3, 1100041, 1, 48, "Factor=base=-3,1100041,1,48\n"};

// The results file of a run of kMidStage without a fault (made once).
const std::string &clean_results()
{
  static const std::string whole = [] {
    scratch_dir reference;
    reference.write("torqix.ini", settings());
    reference.write("worktodo.txt", kMidStage.line);
    EXPECT_EQ(run_torqix(reference, {}, {}, 600).status, 0);
    return reference.read("results.txt");
  }();
  return whole;
}

TEST(ResultsWrite, FailsInMidStage)
{
  const e2e::assignment &a = kMidStage;
  const std::string &whole = clean_results();
  ASSERT_GE(count_lines(whole, a).factors, 2) << whole;

  bool tmpfs_mounted = false;
  for (bool real_disk : {false, true}) {
    SCOPED_TRACE(real_disk ? "a full tmpfs" : "an injected failure");
    scratch_dir dir;
    std::unique_ptr<small_disk> disk;
    run_place place;
    std::string before;  // what the results file holds before the run
    if (real_disk) {
      disk.reset(new small_disk(dir.file("disk"), 64));
      if (!disk->mounted()) continue;
      tmpfs_mounted = true;
      place.subdir = "disk";
      before = std::string(4096 - 101, 'x') + "\n";
    }
    const std::string in = real_disk ? "disk/" : "";
    dir.write(in + "torqix.ini", settings());
    dir.write(in + "worktodo.txt", a.line);
    dir.write(in + "results.txt", before);
    run_result r;
    if (real_disk) {
      torqix_process p(dir, {}, {"TORQIX_IO_PAUSE=rename:R_-3_1100041.ckp.tmp"}, "", place);
      ASSERT_TRUE(p.wait_for_output("torqix_knobs: paused at ")) << p.out();
      ASSERT_TRUE(disk->fill("filler"));
      p.send(SIGCONT);
      r = p.finish(600);
    } else {
      r = run_torqix(dir, {}, {"TORQIX_IO_FAULT=write:results.txt@2"}, 600);
    }
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(e2e::contains(r.out, "R[-3]1100041 has a factor: 231008611\n"
                                     "WARNING: could not write to the results file \"results.txt\"!\n"
                                     "         \"results.txt\": No space left on device\n"))
        << r.out;
    EXPECT_TRUE(e2e::contains(r.out, "WARNING: the results of R[-3]1100041 from 2^1 to 2^48 could not be written "
                                     "to \"results.txt\"!\n         Keeping the assignment in \"worktodo.txt\"; "
                                     "stopping.\n         The next run resumes the stage after class 6, where its "
                                     "checkpoint stands, and writes its lines from there: those of every later "
                                     "class that finds a factor, and the result line.\n"))
        << r.out;
    EXPECT_EQ(e2e::count_of(r.out, " has a factor: "), 2) << "the stage went on after the failed class";
    EXPECT_FALSE(e2e::contains(r.out, "found 2 factors")) << r.out;
    EXPECT_EQ(dir.read(in + "worktodo.txt"), a.line);
    EXPECT_EQ(dir.read(in + "R_-3_1100041.ckp"), checkpoint_line(-3, 1100041, 1, 48, 6, 1));
    EXPECT_EQ(dir.read(in + "results.txt"),
              before + "R[-3]1100041 has a factor: 13200493 [TF:1:48:torqix 0.21 64bit_mul32]\n");

    if (real_disk) {
      ASSERT_EQ(unlink(dir.file("disk/filler").c_str()), 0);
    }
    torqix_process next(dir, {}, {}, "-next", place);
    r = next.finish(600);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(dir.read(in + "worktodo.txt"), "");
    EXPECT_EQ(dir.read(in + "results.txt"), before + whole);
    EXPECT_TRUE(e2e::leftover_files(dir).empty());
  }
  if (!tmpfs_mounted) GTEST_SKIP() << "mounting a tmpfs is not permitted here: only the injected failure ran";
}

// The same failure after the running line left the work file: once the
// checkpoint after class 6 is there, a script renames a new queue in that
// no longer holds the stage's line; then the second factor's write fails.
// The run makes no promise for the line: it says that nothing does the
// stage again unless it is queued again (its checkpoint stays for that),
// names the factor line that reached no file, and ends with status 1.
// Queued again, the stage resumes after class 6 and the results file ends
// as that of a run without a fault.
TEST(ResultsWrite, FailsAfterTheLineLeftTheWorkFile)
{
  const e2e::assignment &a = kMidStage;
  const std::string &whole = clean_results();
  ASSERT_GE(count_lines(whole, a).factors, 2) << whole;

  scratch_dir dir;
  dir.write("torqix.ini", settings());
  dir.write("worktodo.txt", std::string(a.line) + kSecond.line);
  {
    torqix_process p(dir, {}, {"TORQIX_IO_PAUSE=rename:R_-3_1100041.ckp.tmp", "TORQIX_IO_FAULT=write:results.txt@2"});
    ASSERT_TRUE(p.wait_for_output("torqix_knobs: paused at ")) << p.out();
    sharing::rename_new_queue_in(dir, kSecond.line);
    p.send(SIGCONT);
    run_result r = p.finish(600);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(e2e::contains(
        r.out,
        "WARNING: the results of R[-3]1100041 from 2^1 to 2^48 could not be written to \"results.txt\"!\n"
        "         \"worktodo.txt\" no longer holds its line (changed or removed meanwhile): nothing does the stage "
        "again\n"
        "         unless it is queued again; stopping.\n"
        "         Its checkpoint stays: queued again, the stage resumes after class 6.\n"
        "         These lines of it are in no file; keep them:\n"
        "         R[-3]1100041 has a factor: 231008611 [TF:1:48:torqix 0.21 64bit_mul32]\n"))
        << r.out;
    EXPECT_FALSE(e2e::contains(r.out, "Keeping the assignment")) << r.out;
    EXPECT_FALSE(e2e::contains(r.out, "The next run resumes")) << r.out;
    EXPECT_EQ(dir.read("worktodo.txt"), kSecond.line);
    EXPECT_EQ(dir.read("R_-3_1100041.ckp"), checkpoint_line(-3, 1100041, 1, 48, 6, 1));
  }
  dir.write("worktodo.txt", std::string(a.line) + kSecond.line);
  run_result r = run_torqix(dir, {}, {}, 600);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(dir.read("worktodo.txt"), "");
  const std::string results = dir.read("results.txt");
  EXPECT_EQ(results.substr(0, whole.size()), whole);
  expect_counts(results, kSecond, 1, 1);
}

// The same failure while the work file cannot be read (the user has moved
// it aside and a directory stands at its name): the run cannot tell whether
// the line is still queued, says so, makes its promise only for the case
// that it is, and names the line in no file.  With the queue back, the next
// run keeps that promise: it resumes after class 6, and the results file
// ends as that of a run without a fault.
TEST(ResultsWrite, FailsWhileTheWorkFileCannotBeRead)
{
  const e2e::assignment &a = kMidStage;
  const std::string &whole = clean_results();
  scratch_dir dir;
  dir.write("torqix.ini", settings());
  dir.write("worktodo.txt", std::string(a.line) + kSecond.line);
  {
    torqix_process p(dir, {}, {"TORQIX_IO_PAUSE=rename:R_-3_1100041.ckp.tmp", "TORQIX_IO_FAULT=write:results.txt@2"});
    ASSERT_TRUE(p.wait_for_output("torqix_knobs: paused at ")) << p.out();
    ASSERT_EQ(rename(dir.file("worktodo.txt").c_str(), dir.file("worktodo.keep").c_str()), 0);
    ASSERT_EQ(mkdir(dir.file("worktodo.txt").c_str(), 0755), 0);
    p.send(SIGCONT);
    run_result r = p.finish(600);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(e2e::contains(
        r.out,
        "         \"worktodo.txt\" could not be read to see whether it still holds the assignment; stopping.\n"
        "         If it does, the next run resumes the stage after class 6, where its checkpoint stands, and writes "
        "its lines from there: those of every later class that finds a factor, and the result line.\n"
        "         These lines of it are in no file; keep them:\n"
        "         R[-3]1100041 has a factor: 231008611 [TF:1:48:torqix 0.21 64bit_mul32]\n"))
        << r.out;
  }
  ASSERT_EQ(rmdir(dir.file("worktodo.txt").c_str()), 0);
  ASSERT_EQ(rename(dir.file("worktodo.keep").c_str(), dir.file("worktodo.txt").c_str()), 0);
  run_result r = run_torqix(dir, {}, {}, 600);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(e2e::contains(r.out, "  last finished class was: 6\n")) << r.out;
  EXPECT_EQ(dir.read("worktodo.txt"), "");
  const std::string results = dir.read("results.txt");
  EXPECT_EQ(results.substr(0, whole.size()), whole);
  expect_counts(results, kSecond, 1, 1);
}

// A results file that torqix may write but not read (root's, mode 0222, in
// a folder torqix runs in as user nobody), which an earlier run left ending
// in a part of a line (the disk filled in the middle of it): the first line
// of the next run starts on a line of its own, so that no program reads a
// false factor out of the part and the new line glued together.
TEST(ResultsWrite, ARunsFirstLineInAWriteOnlyResultsFile)
{
  scratch_dir dir;
  const std::string why = sharing::why_nobody_cannot_run(dir);
  if (!why.empty()) GTEST_SKIP() << why;
  sharing::make_folder(dir, "w", 0777);
  dir.write("w/torqix.ini", settings());
  dir.write("w/worktodo.txt", kSecond.line);
  const std::string part = "R[-3]1100041 has a factor: 231";
  dir.write("w/results.txt", part);
  ASSERT_EQ(chmod(dir.file("w/worktodo.txt").c_str(), 0666), 0);
  ASSERT_EQ(chmod(dir.file("w/results.txt").c_str(), 0222), 0);
  run_place place;
  place.subdir = "w";
  place.uid = sharing::kNobody;
  torqix_process p(dir, {}, {}, "", place);
  run_result r = p.finish(600);
  EXPECT_EQ(r.status, 0) << r.out;
  const std::string results = dir.read("w/results.txt");
  ASSERT_EQ(results.substr(0, part.size() + 1), part + "\n") << results;
  expect_counts(results.substr(part.size() + 1), kSecond, 1, 1);
}

}  // namespace
