// The diagnostics of "--timertest" (about ten seconds) and "--sleeptest"
// (about eight seconds): the form of their reports, and the one figure the
// system guarantees: no sleep of usleep(d) is measured shorter than d.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "engine/timer.h"
#include "include/torqix.h"
#include "tests/support/stdout_capture.h"

namespace {

std::string capture(void (*diagnostic)(void))
{
  stdout_capture out;
  diagnostic();
  return out.end();
}

TEST(TimerDiagnostics, Timertest)
{
  std::string out = capture(timertest);
  ASSERT_TRUE(std::regex_match(out,
                               std::regex("checking timer functions\n"
                                          "  [0-9]+ time measurements within ten seconds\n"
                                          "  negative steps: [0-9]+\n"
                                          "  zero steps:     [0-9]+\n"
                                          "  positive steps: [0-9]+\n"
                                          "  smallest \\(non-zero\\) time step: [0-9]+usec\n"
                                          "  biggest time step:             [0-9]+usec\n")))
      << out;
  // its counts and steps follow from the way they are taken, whatever the
  // clock does; only their form is checked
}

TEST(TimerDiagnostics, Sleeptest)
{
  std::string out = capture(sleeptest);
  std::regex line("my_usleep\\( *([0-9]+)\\): t_min = +([0-9]+)us, t_max = +([0-9]+)us, "
                  "t_avg = +([0-9]+)us");
  size_t start = 0;
  int count = 0;
  unsigned int d = 1000;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    ASSERT_NE(nl, std::string::npos);
    std::string l = out.substr(start, nl - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l;
    EXPECT_EQ(std::stoul(m[1]), d);
    char head[24];
    snprintf(head, sizeof(head), "my_usleep(%6u)", d);
    EXPECT_EQ(l.substr(0, strlen(head)), head);
    // usleep(d) sleeps at least d us, so no measured sleep is shorter
    EXPECT_GE(std::stoull(m[2]), (unsigned long long)d) << l;
    d *= 2;
    count++;
    start = nl + 1;
  }
  EXPECT_EQ(count, 8);
}

}  // namespace
