// The work loop on real work files with the real engine: the ends of the
// loop, several assignments in one run, the stage split and what each
// finished stage leaves in the work file.
#include <gtest/gtest.h>

#include <gmp.h>

#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "run_torqix.h"
#include "tests/support/checkpoint_line.h"

namespace {

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

int count_of(const std::string &text, const std::string &part)
{
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// f = 2kp + 1 divides (b^p - 1)/(b - 1): b^p = 1 (mod f) and gcd(f, b - 1) = 1.
bool divides_repunit(long base, unsigned long p, unsigned long long k, std::string *decimal)
{
  mpz_t f, b, r, g;
  mpz_inits(f, b, r, g, NULL);
  mpz_set_ui(f, (unsigned long)k);
  mpz_mul_ui(f, f, p);
  mpz_mul_ui(f, f, 2);
  mpz_add_ui(f, f, 1);
  mpz_set_si(b, base);
  mpz_mod(b, b, f);
  mpz_powm_ui(r, b, p, f);
  mpz_set_si(g, base - 1);
  mpz_gcd(g, g, f);
  bool ok = mpz_cmp_ui(r, 1) == 0 && mpz_cmp_ui(g, 1) == 0;
  char *text = mpz_get_str(NULL, 10, f);
  *decimal = text;
  free(text);
  mpz_clears(f, b, r, g, NULL);
  return ok;
}

// Two small assignments with known factors (R[23]3300019 has f = 2*6*p + 1
// between 2^25 and 2^26, R[10]2866499 has f = 2p + 1 between 2^22 and 2^23).
const std::string kTwoAssignments = "Factor=base=23,3300019,25,27\n# a comment\nFactor=2866499,20,24\n";

TEST(WorkLoop, EndsWhenTheWorkFileIsMissing)
{
  scratch_dir dir;
  dir.write("torqix.ini", ini_text({"WorkFileAddDelay=30"}));
  dir.write("worktodo.add", "Factor=2866499,20,24\n");
  run_result r = run_torqix(dir, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(contains(r.out, "Can't open workfile worktodo.txt\n"
                              "ERROR: get_next_assignment(): can't open \"worktodo.txt\"\n"))
      << r.out;
  // the start-up check only notes an add file
  EXPECT_EQ(dir.read("worktodo.add"), "Factor=2866499,20,24\n");
  EXPECT_FALSE(dir.exists("worktodo.txt"));
}

// A work file that is there but cannot be read is no end of the work: the
// run says why and ends with status 1, so that a wrapper which fetches work
// when torqix ends well learns that nothing ran.  A missing one (a dangling
// link too) stays the normal end, status 0.
TEST(WorkLoop, AWorkFileThatCannotBeReadEndsWithStatusOne)
{
  struct unreadable_case {
    const char *name;
    std::function<void(const scratch_dir &)> make;
    int uid;              // who runs torqix (-1: the test's user)
    const char *reason;   // the continuation line's reason, or null for a missing file
    bool queue_lock;      // a queue's lock file is made (beside a file, or where none is)
    const char *shown;    // the file the reason is given for
  };
  const unreadable_case cases[] = {
      {"a directory", [](const scratch_dir &d) { mkdir(d.file("worktodo.txt").c_str(), 0755); }, -1,
       "not a regular file", false, "worktodo.txt"},
      {"a link to a FIFO elsewhere",
       [](const scratch_dir &d) {
         mkdir(d.file("elsewhere").c_str(), 0755);
         mkfifo(d.file("elsewhere/queue").c_str(), 0644);
         symlink("elsewhere/queue", d.file("worktodo.txt").c_str());
       },
       -1, "not a regular file", false, "elsewhere/queue"},
      {"a loop of links",
       [](const scratch_dir &d) {
         symlink("loop", d.file("worktodo.txt").c_str());
         symlink("worktodo.txt", d.file("loop").c_str());
       },
       -1, "Too many levels of symbolic links", false, "worktodo.txt"},
      {"another user's file of mode 0600",
       [](const scratch_dir &d) {
         d.write("worktodo.txt", "Factor=2866499,20,24\n");
         chmod(d.file("worktodo.txt").c_str(), 0600);
       },
       65534, "Permission denied", true, "worktodo.txt"},
      {"a dangling link", [](const scratch_dir &d) { symlink("gone/worktodo.txt", d.file("worktodo.txt").c_str()); },
       -1, nullptr, false, "worktodo.txt"},
      {"a dangling link into a folder this user may not write",
       [](const scratch_dir &d) {
         mkdir(d.file("ro").c_str(), 0755);
         symlink("ro/nothere.txt", d.file("worktodo.txt").c_str());
       },
       65534, nullptr, false, "worktodo.txt"},
  };
  for (const unreadable_case &c : cases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    std::string why;
    if (c.uid >= 0 && !user_can_run(c.uid, dir, &why)) {
      printf("skipped: %s: %s\n", c.name, why.c_str());
      continue;
    }
    dir.write("torqix.ini", ini_text());
    c.make(dir);
    run_place place;
    place.uid = c.uid;
    torqix_process p(dir, {}, {}, "", place);
    run_result r = p.finish(300);
    std::string expected = "Can't open workfile worktodo.txt\nERROR: get_next_assignment(): can't open \"worktodo.txt\"\n";
    if (c.reason != nullptr) expected += std::string("       \"") + c.shown + "\": " + c.reason + "\n";
    EXPECT_EQ(r.status, c.reason != nullptr ? 1 : 0) << r.out;
    EXPECT_TRUE(contains(r.out, expected)) << r.out;
    if (c.reason == nullptr) {
      EXPECT_FALSE(contains(r.out, "       \"worktodo.txt\": ")) << r.out;
    }
    EXPECT_EQ(dir.exists("__worktodo__.lock") || dir.exists("elsewhere/__worktodo__.queue.lock") ||
                  dir.exists("ro/__worktodo__.nothere.txt.lock"),
              c.queue_lock);
  }
}

// The run's own locks never keep it waiting: a results file that is the
// queue itself (worktodo.txt a link to results.txt), whose lock the run
// holds, takes its lines as any other results file would, and the run ends.
TEST(WorkLoop, AResultsFileThatIsTheQueue)
{
  scratch_dir dir;
  dir.write("torqix.ini", ini_text());
  dir.write("results.txt", "Factor=2866499,20,24\n");
  ASSERT_EQ(symlink("results.txt", dir.file("worktodo.txt").c_str()), 0);
  run_result r = run_torqix(dir, {}, {}, 120);
  EXPECT_FALSE(r.timed_out) << r.out;
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(dir.read("results.txt"), "R[10]2866499 has a factor: 5732999 [TF:20:24:torqix 0.21 64bit_mul32]\n"
                                     "found 1 factor for R[10]2866499 from 2^20 to 2^24 [torqix 0.21 64bit_mul32]\n");
}

// An add file that cannot be merged (a FIFO at its name) is warned about,
// the queue is worked as usual, and the run ends with status 1: what the add
// file was to bring is not in the queue.
TEST(WorkLoop, AnAddFileThatCannotBeMergedEndsWithStatusOne)
{
  scratch_dir dir;
  dir.write("torqix.ini", ini_text({"WorkFileAddDelay=30"}));
  dir.write("worktodo.txt", "Factor=2866499,20,24\n");
  ASSERT_EQ(mkfifo(dir.file("worktodo.add").c_str(), 0644), 0);
  run_result r = run_torqix(dir, {});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "WARNING: process_add_file() could not read from \"worktodo.add\"\n")) << r.out;
  EXPECT_TRUE(contains(r.out, "found 1 factor for R[10]2866499 from 2^20 to 2^24")) << r.out;
  EXPECT_TRUE(contains(r.out, "ERROR: \"worktodo.add\" could not be merged into \"worktodo.txt\" (see the warning "
                              "above); the next start tries again.\n"))
      << r.out;
  EXPECT_EQ(dir.read("worktodo.txt"), "");
}

TEST(WorkLoop, EndsWhenNoAssignmentIsLeft)
{
  for (const char *text : {"", "\n\n", "# nothing to do\n", "Factor=2866499,20,96\n"}) {
    SCOPED_TRACE(text);
    scratch_dir dir;
    dir.write("torqix.ini", ini_text());
    dir.write("worktodo.txt", text);
    run_result r = run_torqix(dir, {});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "ERROR: get_next_assignment(): no valid assignment found in \"worktodo.txt\"\n"))
        << r.out;
    EXPECT_EQ(dir.read("worktodo.txt"), text);
  }
}

TEST(WorkLoop, RunsSeveralAssignmentsAndRemovesEach)
{
  std::string f23, f10;
  ASSERT_TRUE(divides_repunit(23, 3300019, 6, &f23));
  ASSERT_TRUE(divides_repunit(10, 2866499, 1, &f10));

  scratch_dir dir;
  dir.write("torqix.ini", ini_text());
  dir.write("worktodo.txt", kTwoAssignments);
  run_result r = run_torqix(dir, {});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "got assignment: base=23 exp=3300019 bit_min=25 bit_max=27 (")) << r.out;
  EXPECT_TRUE(contains(r.out, "got assignment: base=10 exp=2866499 bit_min=20 bit_max=24 (")) << r.out;
  EXPECT_LT(r.out.find("base=23 exp=3300019"), r.out.find("base=10 exp=2866499"));
  EXPECT_TRUE(contains(r.out, "ERROR: get_next_assignment(): no valid assignment found in \"worktodo.txt\"\n"));
  EXPECT_FALSE(contains(dir.read("worktodo.txt"), "Factor="));
  std::string results = dir.read("results.txt");
  EXPECT_TRUE(contains(results, f23)) << results;
  EXPECT_TRUE(contains(results, f10)) << results;
}

// A "-tf" run neither reads nor writes the work file or the add file.
TEST(WorkLoop, TfRunLeavesTheWorkFileAlone)
{
  std::string f23;
  ASSERT_TRUE(divides_repunit(23, 3300019, 6, &f23));
  scratch_dir dir;
  dir.write("torqix.ini", ini_text({"WorkFileAddDelay=30"}));
  dir.write("worktodo.txt", kTwoAssignments);
  dir.write("worktodo.add", "Factor=2866499,20,24\n");
  run_result r = run_torqix(dir, {"-tf", "23", "3300019", "25", "27"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(contains(r.out, "got assignment: base=23 exp=3300019 bit_min=25 bit_max=27 (")) << r.out;
  EXPECT_FALSE(contains(r.out, "get_next_assignment"));
  EXPECT_EQ(count_of(r.out, "got assignment"), 1);
  EXPECT_EQ(dir.read("worktodo.txt"), kTwoAssignments);
  EXPECT_EQ(dir.read("worktodo.add"), "Factor=2866499,20,24\n");
  EXPECT_TRUE(contains(dir.read("results.txt"), f23));

  scratch_dir empty;  // and it needs no work file at all
  empty.write("torqix.ini", ini_text());
  r = run_torqix(empty, {"-tf", "23", "3300019", "25", "27"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(empty.exists("worktodo.txt"));
}

TEST(WorkLoop, RefusesExponentsBelowTheGpuSieveMinimum)
{
  scratch_dir dir;
  dir.write("torqix.ini", ini_text({"SieveOnGPU=1"}));
  dir.write("worktodo.txt", "Factor=422057,60,61\n");
  run_result r = run_torqix(dir, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(contains(r.out, "got assignment: base=10 exp=422057 bit_min=60 bit_max=61 (")) << r.out;
  const std::string ending =
      "ERROR: GPU sieve requested but current settings don't allow exponents below\n"
      "       1055144. You can decrease the value of GPUSievePrimes in torqix.ini \n"
      "       lower this limit.\n";
  ASSERT_GE(r.out.size(), ending.size());
  EXPECT_EQ(r.out.substr(r.out.size() - ending.size()), ending);
  EXPECT_EQ(dir.read("worktodo.txt"), "Factor=422057,60,61\n");
}

// R[2]3321928703 from 2^40 to 2^74: the k range up to 2^72 is about
// 7.1e11, up to 2^73 about 1.4e12, beyond 1155000000000; so the stages are
// 40-72, 72-73, 73-74.  A checkpoint that has every class of a stage done
// (with or without a factor) lets that stage end at once.  When the second
// stage runs, a signal stops it as soon as the work file shows the first
// stage recorded.
const char kBigLine[] = "Factor=base=2,3321928703,40,74\n";
const char kSmallLine[] = "Factor=2866499,20,24\n";

struct stage_case {
  const char *name;
  std::vector<std::string> ini;
  int checkpoint_bit_max;   // the stage of the finished checkpoint
  int checkpoint_factors;   // factors it records
  const char *first_stage;  // the start line of the first stage
  bool second_stage_runs;   // else the assignment ends after the first stage
  std::string line_after;   // the big assignment's line afterwards ("" removed)
};

const stage_case kStageCases[] = {
    {"split, no factor", {}, 72, 0, "from 2^40 to 2^72", true, "Factor=base=2,3321928703,72,74\n"},
    {"factor, StopAfterFactor 0", {"StopAfterFactor=0"}, 72, 1, "from 2^40 to 2^72", true,
     "Factor=base=2,3321928703,72,74\n"},
    {"factor, StopAfterFactor 1", {"StopAfterFactor=1"}, 72, 1, "from 2^40 to 2^72", false, ""},
    {"factor, StopAfterFactor 2", {"StopAfterFactor=2"}, 72, 1, "from 2^40 to 2^72", false, ""},
    {"no stages", {"Stages=0"}, 74, 0, "from 2^40 to 2^74", false, ""},
};

TEST(WorkLoop, StagesAndWhatTheyLeaveInTheWorkFile)
{
  for (const stage_case &c : kStageCases) {
    SCOPED_TRACE(c.name);
    scratch_dir dir;
    dir.write("torqix.ini", ini_text(c.ini));
    dir.write("worktodo.txt", std::string(kBigLine) + kSmallLine);
    dir.write("R_2_3321928703.ckp",
              checkpoint_line(2, 3321928703u, 40, c.checkpoint_bit_max, 4619, c.checkpoint_factors));

    torqix_process p(dir, {});
    run_result r;
    if (c.second_stage_runs) {
      bool recorded = false;
      for (int i = 0; i < 60000 && !recorded; i++) {
        recorded = contains(dir.read("worktodo.txt"), "Factor=base=2,3321928703,72,74");
        if (!recorded) usleep(1000);
      }
      ASSERT_TRUE(recorded) << p.out();
      p.send(SIGINT);
      r = p.finish();
      EXPECT_FALSE(contains(r.out, "got assignment: base=10 exp=2866499")) << r.out;
    } else {
      r = p.finish();
      EXPECT_FALSE(contains(r.out, "from 2^72 to 2^73")) << r.out;
      EXPECT_TRUE(contains(r.out, "got assignment: base=10 exp=2866499 bit_min=20 bit_max=24")) << r.out;
    }
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(contains(r.out, std::string("Starting trial factoring R[2]3321928703 ") + c.first_stage)) << r.out;
    std::string work = dir.read("worktodo.txt");
    if (c.line_after.empty()) {
      EXPECT_FALSE(contains(work, "3321928703")) << work;
      EXPECT_FALSE(contains(work, kSmallLine)) << work;  // the next assignment ran as well
    } else {
      EXPECT_EQ(work, c.line_after + kSmallLine);
    }
  }
}

// A stage whose result line could not be written to the results file keeps
// its line in the work file (the factor would be lost with it), and the run
// stops with status 1 instead of repeating the assignment.
TEST(WorkLoop, KeepsTheLineWhenTheResultsFileCannotBeWritten)
{
  scratch_dir dir;
  dir.write("torqix.ini", ini_text());
  dir.write("worktodo.txt", kSmallLine);
  ASSERT_EQ(system(("mkdir '" + dir.file("results.txt") + "'").c_str()), 0);  // cannot be opened for appending
  run_result r = run_torqix(dir, {});
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_TRUE(contains(r.out, "could not be written to \"results.txt\"")) << r.out;
  EXPECT_EQ(dir.read("worktodo.txt"), kSmallLine);
  EXPECT_EQ(count_of(r.out, "got assignment"), 1);
}

}  // namespace
