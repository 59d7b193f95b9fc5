// The stopwatch: elapsed microseconds from a start time, following the wall
// clock (a start in the future wraps around instead of going negative).
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include "engine/timer.h"

namespace {

TEST(Stopwatch, Elapsed)
{
  struct timeval t;
  EXPECT_EQ(timer_init(&t), 0);
  struct timeval copy = t;
  usleep(20000);
  unsigned long long d = timer_diff(&t);
  EXPECT_GE(d, 20000ULL);
  EXPECT_EQ(t.tv_sec, copy.tv_sec);  // reading leaves the stopwatch alone
  EXPECT_EQ(t.tv_usec, copy.tv_usec);

  // a start five seconds and a quarter ago, with the microseconds borrowing
  timer_init(&t);
  t.tv_sec -= 5;
  if (t.tv_usec >= 250000) {
    t.tv_usec -= 250000;
  } else {
    t.tv_sec -= 1;
    t.tv_usec += 750000;
  }
  d = timer_diff(&t);
  EXPECT_GE(d, 5250000ULL);
  EXPECT_LT(d, 5250000ULL + 60000000ULL);

  // a start in the future (the clock was set back): the difference wraps
  timer_init(&t);
  t.tv_sec += 100;
  d = timer_diff(&t);
  EXPECT_GT(d, ~0ULL - 100000000ULL);
}

}  // namespace
