// The diagnostics of "--timertest" (about ten seconds) and "--sleeptest"
// (about eight seconds): the form of their reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>

#include "engine/timer.h"
#include "include/torqix.h"
#include "io/output.h"

namespace {

// Runs a diagnostic with the program's console pointed at a memory stream, then checks the
// returned text by regular expression and compares the numbers in it with each other. Both tests
// go through this one helper, which changes the global console, so two captures must not overlap.
std::string capture(void (*diagnostic)(void))
{
  char *buf = NULL;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  io_set_console(f);
  diagnostic();
  // The console is detached before the stream is closed, so that later output cannot go to a
  // closed FILE.
  io_set_console(NULL);
  // open_memstream guarantees buf and len only after a flush or close, so the string is built
  // after this; the buffer then belongs to the caller and is freed.
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

TEST(SlowTimerDiagnostics, Timertest)
{
  std::string out = capture(timertest);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m,
                               std::regex("checking timer functions\n"
                                          "  ([0-9]+) time measurements within ten seconds\n"
                                          "  negative steps: ([0-9]+)\n"
                                          "  zero steps:     ([0-9]+)\n"
                                          "  positive steps: ([0-9]+)\n"
                                          "  smallest \\(non-zero\\) time step: ([0-9]+)usec\n"
                                          "  biggest time step:             ([0-9]+)usec\n")))
      << out;
  unsigned long long readings = std::stoull(m[1]), negative = std::stoull(m[2]),
                     zero = std::stoull(m[3]), positive = std::stoull(m[4]);
  // A reading is counted under exactly one sign of step, so the three counts add up to the total.
  EXPECT_EQ(readings, negative + zero + positive);
  EXPECT_GE(positive, 1ULL);
  EXPECT_LE(std::stoull(m[5]), std::stoull(m[6]));
}

TEST(SlowTimerDiagnostics, Sleeptest)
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
    // The pattern accepts any padding; this pins the number to six columns, as in "my_usleep(
    // 1000)".
    char head[24];
    snprintf(head, sizeof(head), "my_usleep(%6u)", d);
    EXPECT_EQ(l.substr(0, strlen(head)), head);
    unsigned long long t_min = std::stoull(m[2]), t_max = std::stoull(m[3]), avg = std::stoull(m[4]);
    EXPECT_GE(t_min, (unsigned long long)d);
    EXPECT_LE(t_min, avg);
    EXPECT_LE(avg, t_max);
    d *= 2;
    count++;
    start = nl + 1;
  }
  // Doubling from 1000 gives 1000, 2000 and so on up to 128000: eight lines.
  EXPECT_EQ(count, 8);
}

}  // namespace
