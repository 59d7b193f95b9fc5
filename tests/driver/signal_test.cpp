// Stop requests against the running binary.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "run_torqix.h"

namespace {

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The stages run on the GPU sieve at verbosity 3, where the launcher says
// "shared_mem_required = ..." as it begins a class: a test signals the run
// once that line has come after the kernel line, so while the first class
// runs, never before it (a stop before the first class ends the stage at
// once, with nothing to record).
bool first_class_under_way(const std::string &out)
{
  const size_t kernel = out.find("Using GPU kernel \"");
  return kernel != std::string::npos && out.find("\nshared_mem_required = ", kernel) != std::string::npos;
}

// One stage of 960 classes of a fraction of a second each, for a stop that
// waits for the class; one of 960 classes of many seconds each, for a second
// signal that must find the class still running.
const char kShortClasses[] = "Factor=2866499,50,60\n";
const char kLongClasses[] = "Factor=2866499,70,71\n";

const std::string kNoticeTail =
    "torqix will exit once the current class is finished.\npress ^C again to exit immediately\n";

struct signal_case {
  int first, second;  // second 0: only one signal
  int print_mode;
};

const signal_case kSignalCases[] = {
    {SIGINT, 0, 0}, {SIGTERM, 0, 0}, {SIGINT, 0, 1}, {SIGINT, SIGINT, 0}, {SIGTERM, SIGINT, 0}, {SIGINT, SIGTERM, 1},
};

TEST(StopRequests, FirstStopsAfterTheClassSecondAtOnce)
{
  for (const signal_case &c : kSignalCases) {
    SCOPED_TRACE(std::to_string(c.first) + " " + std::to_string(c.second) + " PrintMode " +
                 std::to_string(c.print_mode));
    const char *line = c.second == 0 ? kShortClasses : kLongClasses;
    scratch_dir dir;
    dir.write("torqix.ini", ini_text({"SieveOnGPU=1", "PrintMode=" + std::to_string(c.print_mode)}));
    dir.write("worktodo.txt", line);
    torqix_process p(dir, {"-v", "3"});
    ASSERT_TRUE(p.wait_for(first_class_under_way)) << p.out();
    p.send(c.first);
    if (c.second != 0) {
      ASSERT_TRUE(p.wait_for_output(kNoticeTail, 60)) << p.out();
      p.send(c.second);
    }
    run_result r = p.finish(120);
    ASSERT_FALSE(r.timed_out);
    const std::string signal_line =
        std::string("received signal \"") + (c.first == SIGINT ? "SIGINT" : "SIGTERM") + "\"\n";
    size_t at = r.out.find(signal_line + kNoticeTail);
    ASSERT_NE(at, std::string::npos) << r.out;
    ASSERT_GE(at, 2u);
    // compact print mode ends the progress line first: an extra newline
    char before = r.out[at - 2];
    EXPECT_EQ(r.out[at - 1], '\n');
    if (c.print_mode == 1) {
      EXPECT_TRUE(before == '\r' || before == '\n') << r.out;
    } else {
      EXPECT_TRUE(before != '\r' && before != '\n') << r.out;
    }

    if (c.second == 0) {
      EXPECT_EQ(r.status, 0) << r.out;
      EXPECT_FALSE(contains(r.out, "torqix will exit NOW!"));
      // the class under way was finished and recorded: the stage resumes next time
      // (the header at the start of a line: verbosity 3 quotes it among the settings)
      EXPECT_TRUE(contains(r.out, "\nDate   Time     Pct")) << r.out;
      EXPECT_TRUE(dir.exists("R_10_2866499.ckp"));
    } else {
      EXPECT_EQ(r.status, 1) << r.out;
      size_t now = r.out.find("torqix will exit NOW!\n", at);
      ASSERT_NE(now, std::string::npos) << r.out;
      EXPECT_EQ(r.out[now - 1], '\n');
      if (c.print_mode == 1) {
        EXPECT_TRUE(r.out[now - 2] == '\r' || r.out[now - 2] == '\n') << r.out;
      }
      EXPECT_EQ(r.out.find(signal_line, at + 1), std::string::npos);  // one notice only
    }
    EXPECT_EQ(dir.read("worktodo.txt"), line);
  }
}

// Standard output is line-buffered also when it goes to a file: the lines
// before a long first class are there while it runs, and the stop notices,
// which the handler writes straight to the descriptor, come after them.  The
// second signal's immediate end loses none of them.
TEST(StopRequests, NoticesFollowTheLinesPrintedBefore)
{
  scratch_dir dir;
  dir.write("torqix.ini", ini_text({"Stages=0", "SieveOnGPU=1"}));
  // one stage whose every class holds about 4e13 candidates: hours of work
  // for each class
  torqix_process p(dir, {"-v", "3", "-tf", "10", "3300019", "25", "80"});
  ASSERT_TRUE(p.wait_for(first_class_under_way)) << p.out();
  p.send(SIGINT);
  ASSERT_TRUE(p.wait_for_output(kNoticeTail, 60)) << p.out();
  p.send(SIGINT);
  run_result r = p.finish(120);
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string stage_lines = "Starting trial factoring R[10]3300019 from 2^25 to 2^80";
  const std::string notices = "received signal \"SIGINT\"\n" + kNoticeTail + "torqix will exit NOW!\n";
  const size_t at = r.out.find(notices);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(at + notices.size(), r.out.size()) << "the notices end the output";
  EXPECT_LT(r.out.find(stage_lines), at) << r.out;
  EXPECT_LT(r.out.find("Using GPU kernel"), at) << r.out;
  EXPECT_FALSE(contains(r.out, "\nDate   Time")) << "no class has finished: no progress header";
}

// Until the start-up self-test has passed, and during a whole full
// self-test, the two signals keep their default action.
TEST(StopRequests, SignalsBeforeTheWorkLoopKill)
{
  struct row {
    std::vector<std::string> args;
    const char *wait_for;
    int sig;
  };
  const row rows[] = {{{}, "running a simple selftest...", SIGINT},
                      {{"-st"}, "########## testcase 1/9915 ##########", SIGTERM}};
  for (const row &c : rows) {
    SCOPED_TRACE(c.wait_for);
    scratch_dir dir;
    dir.write("torqix.ini", ini_text());
    dir.write("worktodo.txt", kShortClasses);
    // every device operation completes 20 ms late: the self-test lasts far
    // longer than the signal takes to come, whatever the machine's speed
    torqix_process p(dir, c.args, {"TQ_CPUDEV_DELAY_US=20000"});
    ASSERT_TRUE(p.wait_for_output(c.wait_for)) << p.out();
    p.send(c.sig);
    run_result r = p.finish(120);
    EXPECT_EQ(r.term_signal, c.sig) << r.out;
    EXPECT_FALSE(contains(r.out, "received signal"));
    EXPECT_FALSE(contains(r.out, "got assignment"));
  }
}

}  // namespace
