// Stop requests against the running binary.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "run_torqix.h"

namespace {

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// One stage of 960 classes of a few tens of milliseconds each.
const char kLongLine[] = "Factor=2866499,50,60\n";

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
    scratch_dir dir;
    dir.write("torqix.ini", ini_text({"PrintMode=" + std::to_string(c.print_mode)}));
    dir.write("worktodo.txt", kLongLine);
    torqix_process p(dir, {});
    ASSERT_TRUE(p.wait_for_output("got assignment: base=10 exp=2866499 bit_min=50 bit_max=60")) << p.out();
    // A stop before the first class ends the stage with nothing to record;
    // wait for the first progress line (the header precedes it) so that a
    // class has finished and the stop leaves a checkpoint behind.
    ASSERT_TRUE(p.wait_for_output("Date   Time     Pct", 60)) << p.out();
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
      EXPECT_TRUE(dir.exists("R_10_2866499.ckp"));  // the stage resumes next time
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
    EXPECT_EQ(dir.read("worktodo.txt"), kLongLine);
  }
}

// Standard output is line-buffered also when it goes to a file: the lines
// before a long first class are there while it runs, and the stop notices,
// which the handler writes straight to the descriptor, come after them.  The
// second signal's immediate end loses none of them.
TEST(StopRequests, NoticesFollowTheLinesPrintedBefore)
{
  scratch_dir dir;
  dir.write("torqix.ini", ini_text({"Stages=0"}));
  // one stage whose every class holds about 4e10 candidates: hours of work
  torqix_process p(dir, {"-tf", "10", "3300019", "25", "70"});
  ASSERT_TRUE(p.wait_for_output("Using GPU kernel \"75bit_mul32\"\n")) << p.out();
  p.send(SIGINT);
  ASSERT_TRUE(p.wait_for_output(kNoticeTail, 60)) << p.out();
  p.send(SIGINT);
  run_result r = p.finish(120);
  EXPECT_EQ(r.status, 1) << r.out;
  const std::string stage_lines = "Starting trial factoring R[10]3300019 from 2^25 to 2^70";
  const std::string notices = "received signal \"SIGINT\"\n" + kNoticeTail + "torqix will exit NOW!\n";
  const size_t at = r.out.find(notices);
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(at + notices.size(), r.out.size()) << "the notices end the output";
  EXPECT_LT(r.out.find(stage_lines), at) << r.out;
  EXPECT_LT(r.out.find("Using GPU kernel"), at) << r.out;
  EXPECT_FALSE(contains(r.out, "Date   Time")) << "no class has finished: no progress header";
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
    dir.write("worktodo.txt", kLongLine);
    torqix_process p(dir, c.args);
    ASSERT_TRUE(p.wait_for_output(c.wait_for)) << p.out();
    p.send(c.sig);
    run_result r = p.finish(120);
    EXPECT_EQ(r.term_signal, c.sig) << r.out;
    EXPECT_FALSE(contains(r.out, "received signal"));
    EXPECT_FALSE(contains(r.out, "got assignment"));
  }
}

}  // namespace
