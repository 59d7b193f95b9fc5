// Interrupted runs: kill -9 at random moments (seeded, a bounded number of
// times) and restarts until the work file is done; a stop request and the
// resume from the checkpoint; the add file arriving while the program runs.
// Every signal follows an event of the run's output (a line of the start-up,
// the n-th class of the run), never a time, so that what a kill hits does
// not depend on the machine's speed.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "e2e_support.h"

namespace {

using e2e::assignment;

const assignment kWork[] = {e2e::kBase2, e2e::kBaseMinus97, e2e::kBase10};

std::string checkpoint_name(const assignment &a) { return "R_" + std::to_string(a.base) + "_" + std::to_string(a.exp) + ".ckp"; }

// A checkpoint file left by a killed run is complete: one of the lines the
// writer makes for this stage, or absent.  Returns its class or -1.
int check_checkpoint(const scratch_dir &dir, const assignment &a)
{
  if (!dir.exists(checkpoint_name(a))) return -1;
  std::string text = dir.read(checkpoint_name(a));
  int cls = -1, factors = -1;
  char prefix[96];
  snprintf(prefix, sizeof prefix, "R base=%d %u %d %d 4620 0.21: %%d %%d", a.base, a.exp, a.bit_min, a.bit_max);
  EXPECT_EQ(sscanf(text.c_str(), prefix, &cls, &factors), 2) << "torn checkpoint: " << text;
  EXPECT_EQ(text, checkpoint_line(a.base, a.exp, a.bit_min, a.bit_max, cls, factors)) << "torn checkpoint";
  return cls;
}

// The first class of the stage that a run's progress lines show, or -1.
int first_class_run(const std::string &console, const assignment &a)
{
  for (const e2e::progress_entry &p : e2e::parse_progress(console))
    if (p.base == a.base && p.exp == a.exp) return p.cls;
  return -1;
}

TEST(CrashRecovery, KillNineAtRandomMomentsUntilTheWorkIsDone)
{
  const int kKills = 12;
  std::mt19937 random(20261221);  // fixed seed: the same moments every run
  // the start-up's moments: at once, or right after one of its lines
  const char *const kStartupLines[] = {"",
                                       "\nRuntime options\n",
                                       "\nCUDA device info\n",
                                       "running a simple selftest...\n",
                                       "\nselftest PASSED!\n",
                                       "got assignment: ",
                                       "Using GPU kernel "};
  std::uniform_int_distribution<int> which(0, 3), startup_line(0, 6), classes(1, 40);

  scratch_dir dir;
  dir.write("torqix.ini", e2e::ini({"SieveOnGPU=1", "Stages=1", "CheckpointDelay=0"}));  // one after every class
  std::string original;
  for (const assignment &a : kWork) original += a.line;
  dir.write("worktodo.txt", original);

  std::map<int, int> checkpoint_class;  // assignment index -> class in its checkpoint after the last kill
  int resumes_checked = 0;
  for (int kill_no = 0; kill_no <= kKills; kill_no++) {
    SCOPED_TRACE("run " + std::to_string(kill_no));
    torqix_process p(dir, {});
    run_result r;
    if (kill_no < kKills) {
      // a quarter of the kills hit the start-up (settings, device, self-test),
      // the others the work: right after the n-th class of the run, a few
      // of the 3840 classes of the three assignments, so that the work
      // outlasts the kills
      if (which(random) == 0) {
        const char *line = kStartupLines[startup_line(random)];
        if (*line != '\0') p.wait_for_output(line, 120);
      } else {
        p.wait_for_output("\n#P ", 120, classes(random));
      }
      p.send(SIGKILL);
      r = p.finish(60);
    } else {
      r = p.finish(600);  // the last run goes to the end
      ASSERT_FALSE(r.timed_out);
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_TRUE(e2e::contains(r.out, "no valid assignment found in \"worktodo.txt\"")) << r.out;
    }
    if (r.term_signal == 0 && kill_no < kKills) {
      EXPECT_EQ(r.status, 0) << r.out;  // it ended before the kill
    }

    // a run that found the checkpoint of the previous kill resumed after
    // its class, never before it
    for (size_t i = 0; i < sizeof kWork / sizeof kWork[0]; i++) {
      auto at = checkpoint_class.find((int)i);
      if (at == checkpoint_class.end() || at->second < 0) continue;
      int first = first_class_run(r.out, kWork[i]);
      if (first < 0) continue;  // this run did not get that far
      EXPECT_TRUE(e2e::contains(r.out, "found a valid checkpoint file!")) << r.out;
      EXPECT_TRUE(e2e::contains(r.out, "  last finished class was: " + std::to_string(at->second) + "\n")) << r.out;
      EXPECT_GT(first, at->second) << "classes before the checkpoint were run again";
      resumes_checked++;
    }

    // the work file is there and whole: the original lines, less those of
    // finished assignments, in order; a line may only go with its result line
    ASSERT_TRUE(dir.exists("worktodo.txt")) << "work file missing after kill " << kill_no;
    std::string work = dir.read("worktodo.txt");
    std::string results = dir.read("results.txt");
    std::vector<e2e::result_line> done;
    std::vector<std::string> other;
    e2e::parse_results(results, NULL, &done, &other);
    EXPECT_EQ(other, std::vector<std::string>()) << results;
    std::string expected;
    for (const assignment &a : kWork) {
      bool finished = false;
      for (const e2e::result_line &d : done) finished |= d.base == a.base && d.exp == a.exp;
      if (!finished || e2e::contains(work, a.line)) expected += a.line;
      if (!finished) {
        EXPECT_TRUE(e2e::contains(work, a.line)) << "assignment lost: " << a.line << work;
      }
    }
    EXPECT_EQ(work, expected) << "work file corrupt after kill " << kill_no;

    checkpoint_class.clear();
    for (size_t i = 0; i < sizeof kWork / sizeof kWork[0]; i++)
      checkpoint_class[(int)i] = check_checkpoint(dir, kWork[i]);
    if (r.status == 0 && r.term_signal == 0 && e2e::contains(r.out, "no valid assignment found")) break;
  }

  EXPECT_EQ(dir.read("worktodo.txt"), "");
  EXPECT_EQ(e2e::leftover_files(dir), std::vector<std::string>());  // no checkpoint, no temporary file
  const std::string results = dir.read("results.txt");
  std::vector<e2e::factor_line> factors;
  std::vector<e2e::result_line> done;
  e2e::parse_results(results, &factors, &done, NULL);
  for (const assignment &a : kWork) {
    SCOPED_TRACE(a.line);
    std::set<std::string> reported;
    for (const e2e::factor_line &f : factors) {
      if (f.base != a.base || f.exp != a.exp) continue;
      EXPECT_TRUE(e2e::divides_number_decimal(a.base, a.exp, f.factor)) << f.factor;
      reported.insert(f.factor);
    }
    std::vector<uint64_t> primes = e2e::prime_factors_by_brute_force(a.base, a.exp, a.bit_min, a.bit_max);
    EXPECT_FALSE(primes.empty());
    for (uint64_t f : primes) EXPECT_EQ(reported.count(std::to_string(f)), 1u) << "factor lost: " << f;
    int result_lines = 0;
    for (const e2e::result_line &d : done) result_lines += d.base == a.base && d.exp == a.exp;
    // a kill between the result line and the removal of the line repeats
    // the end of the stage; nothing else may repeat it
    EXPECT_GE(result_lines, 1);
    EXPECT_LE(result_lines, 2);
  }
  EXPECT_GE(resumes_checked, 2) << "too few kills left a checkpoint to resume from";
  RecordProperty("resumes_checked", resumes_checked);
  printf("[ info     ] %d resumes from a checkpoint checked\n", resumes_checked);
}

// A stop request ends the run after the class under way with a checkpoint
// of it; the next run resumes right after that class and the two runs
// together report every factor, each once, with one result line.
TEST(StopAndResume, SigintThenRestart)
{
  const assignment &a = kWork[0];
  scratch_dir dir;
  dir.write("torqix.ini", e2e::ini({"SieveOnGPU=1", "CheckpointDelay=900"}));
  dir.write("worktodo.txt", a.line);

  torqix_process first(dir, {});
  // well into the stage: after its 300th of 960 classes
  ASSERT_TRUE(first.wait_for_output("\n#P ", 120, 300)) << first.out();
  first.send(SIGINT);
  run_result r1 = first.finish(120);
  EXPECT_EQ(r1.status, 0) << r1.out;
  EXPECT_TRUE(e2e::contains(r1.out, "received signal \"SIGINT\"\ntorqix will exit once the current class is finished.\n"
                                    "press ^C again to exit immediately\n"))
      << r1.out;
  EXPECT_EQ(dir.read("worktodo.txt"), a.line);
  std::vector<e2e::progress_entry> done1 = e2e::parse_progress(r1.out);
  ASSERT_FALSE(done1.empty());
  const int last = done1.back().cls;
  EXPECT_EQ(check_checkpoint(dir, a), last) << "the checkpoint is not that of the last finished class";

  run_result r2 = run_torqix(dir, {}, {}, 600);
  EXPECT_EQ(r2.status, 0) << r2.out;
  EXPECT_TRUE(e2e::contains(r2.out, "\nfound a valid checkpoint file!\n  last finished class was: " +
                                        std::to_string(last) + "\n"))
      << r2.out;
  EXPECT_GT(first_class_run(r2.out, a), last);
  EXPECT_EQ(dir.read("worktodo.txt"), "");
  EXPECT_FALSE(dir.exists(checkpoint_name(a)));
  EXPECT_GT(e2e::check_assignment(a, dir.read("results.txt"), r1.out + r2.out, "64bit_mul32_gs"), 0);
}

// A factor whose line could not be written to the results file (here a
// directory) is only on the console: the stage stops after that class, as
// on a stop request, and no checkpoint passes the class.  The run says so,
// with the reason, and ends with status 1; the work file keeps the line, and
// the next run, with a results file that can be written, does that class
// again and records every factor, its result line counting just those.
TEST(StopAndResume, UnrecordedFactorIsFoundAgain)
{
  const assignment a = {-97, 147401, 18, 26, "Factor=base=-97,147401,18,26\n"};
  const int factor_class = (int)((294803ULL - 1) / (2ULL * 147401) % 4620);  // k = 1
  scratch_dir dir;
  dir.write("torqix.ini", e2e::ini({"SieveOnGPU=0", "CheckpointDelay=0"}));  // a checkpoint after every class
  dir.write("worktodo.txt", a.line);
  ASSERT_EQ(mkdir(dir.file("results.txt").c_str(), 0755), 0);

  run_result r1 = run_torqix(dir, {}, {}, 300);
  ASSERT_FALSE(r1.timed_out);
  EXPECT_EQ(r1.status, 1) << r1.out;
  EXPECT_TRUE(e2e::contains(r1.out, "WARNING: could not write to the results file \"results.txt\"!\n"
                                    "         \"results.txt\": not a regular file\n"))
      << r1.out;
  const int checkpoint = check_checkpoint(dir, a);
  EXPECT_LT(checkpoint, factor_class) << "a checkpoint passed the class of the lost factor";
  const std::string next_run =
      checkpoint < 0 ? "         No checkpoint of the stage could be written: the next run does it again from its "
                       "start and writes its lines once more.\n"
                     : "         The next run resumes the stage after class " + std::to_string(checkpoint) +
                           ", where its checkpoint stands, and writes its lines from there: those of every later class "
                           "that finds a factor, and the result line.\n";
  EXPECT_TRUE(e2e::contains(r1.out, "WARNING: the results of R[-97]147401 from 2^18 to 2^26 could not be written to "
                                    "\"results.txt\"!\n         Keeping the assignment in \"worktodo.txt\"; "
                                    "stopping.\n" +
                                        next_run))
      << r1.out;
  for (const e2e::progress_entry &p : e2e::parse_progress(r1.out))
    EXPECT_LE(p.cls, factor_class) << "the stage went on past the class of the lost factor";
  EXPECT_FALSE(e2e::contains(r1.out, "factor for R[-97]147401")) << "a result line for a stage left unfinished";
  EXPECT_EQ(dir.read("worktodo.txt"), a.line);

  ASSERT_EQ(rmdir(dir.file("results.txt").c_str()), 0);
  run_result r2 = run_torqix(dir, {}, {}, 600);
  EXPECT_EQ(r2.status, 0) << r2.out;
  EXPECT_EQ(dir.read("worktodo.txt"), "");
  EXPECT_GT(e2e::check_assignment(a, dir.read("results.txt"), r2.out, "64bit_mul32"), 1);
}

// An add file written while the program runs is noted at one check and
// appended at the next (checks every 30 s, the shortest interval), byte for
// byte, and then removed.  Takes a little over a minute.
TEST(AddFile, ArrivesWhileTheProgramRuns)
{
  // a first stage up to 2^61 and ten more: hours of work, and the test stops
  // the run anyway
  const std::string long_line = "Factor=Base=2,1001527,28,71\n";
  const std::string added = "Factor=Base=-97,1000099,28,40 // added\nFactor=1000117,28,40\n";
  scratch_dir dir;
  dir.write("torqix.ini", e2e::ini({"SieveOnGPU=1", "WorkFileAddDelay=30"}));
  dir.write("worktodo.txt", long_line);

  torqix_process p(dir, {"-v", "2"});
  // after the first class (a progress line at the start of a line: at
  // verbosity 2 the settings summary quotes the progress format too), so
  // after the check at the start
  ASSERT_TRUE(p.wait_for_output("\n#P ", 120)) << p.out();
  EXPECT_TRUE(e2e::contains(p.out(), "checking for \"worktodo.add\"... not found\n"));
  // written under another name and renamed, as a careful user would
  dir.write("add.part", added);
  ASSERT_EQ(rename(dir.file("add.part").c_str(), dir.file("worktodo.add").c_str()), 0);
  // the merge says so, then renames the new work file into place and removes
  // the add file
  ASSERT_TRUE(p.wait_for_output("  -> adding \"worktodo.add\" to \"worktodo.txt\" now\n", 200)) << p.out();
  ASSERT_TRUE(p.wait_for([&](const std::string &) { return !dir.exists("worktodo.add"); }, 60)) << p.out();
  p.send(SIGINT);
  run_result r = p.finish(120);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(dir.read("worktodo.txt"), long_line + added);
  EXPECT_TRUE(e2e::contains(r.out, "checking for \"worktodo.add\"... found!\n"
                                   "  -> will wait until next check of \"worktodo.add\"\n"))
      << r.out;
  EXPECT_TRUE(e2e::contains(r.out, "  -> adding \"worktodo.add\" to \"worktodo.txt\" now\n")) << r.out;
  // the noting check came before the merging one
  EXPECT_LT(r.out.find("will wait until next check"), r.out.find("-> adding"));
}

}  // namespace
