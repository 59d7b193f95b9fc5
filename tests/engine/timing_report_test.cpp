// The stage timing report: its units, the estimate after a resume and the
// one-minute, one-hour and one-day boundaries.
#include <gtest/gtest.h>

#include <string>

#include "engine/timing_report.h"
#include "engine_support.h"

namespace {

std::string report(unsigned long long us, int needed, int done_before)
{
  stdout_capture cap;
  print_stage_time(us, needed, done_before);
  return cap.end();
}

const char *const kTotal = "tf(): total time spent: ";
const char *const kSince = "tf(): time spent since restart:   ";
const char *const kEstimate = "      estimated total time spent: ";

}  // namespace

TEST(TimingReport, Table)
{
  const struct {
    unsigned long long us;
    int needed, before;
    std::string out;
  } cases[] = {
      // 1 h 2 min 5.123 s, not resumed
      {3725123000ULL, 960, 0, std::string(kTotal) + " 1h  2m  5.123s\n\n"},
      // 30 s after a resume with N = 3, B = 2: the estimate of 90 s needs minutes
      {30000000ULL, 3, 2, std::string(kSince) + " 0m 30.000s\n" + kEstimate + " 1m 30.000s\n\n"},
      // nothing was left after the resume: the estimate is the elapsed time
      {1234000ULL, 960, 960, std::string(kSince) + " 1.234s\n" + kEstimate + " 1.234s\n\n"},
      {0, 960, 0, std::string(kTotal) + " 0.000s\n\n"},
      {999, 960, 0, std::string(kTotal) + " 0.000s\n\n"},
      {59999000ULL, 960, 0, std::string(kTotal) + "59.999s\n\n"},
      // exactly a minute, an hour, a day show that unit
      {60000000ULL, 960, 0, std::string(kTotal) + " 1m  0.000s\n\n"},
      {3599999000ULL, 960, 0, std::string(kTotal) + "59m 59.999s\n\n"},
      {3600000000ULL, 960, 0, std::string(kTotal) + " 1h  0m  0.000s\n\n"},
      {86399999000ULL, 960, 0, std::string(kTotal) + "23h 59m 59.999s\n\n"},
      {86400000000ULL, 960, 0, std::string(kTotal) + "1d  0h  0m  0.000s\n\n"},
      {(3 * 86400000ULL + 4 * 3600000ULL + 5 * 60000ULL + 6789ULL) * 1000ULL, 960, 0,
       std::string(kTotal) + "3d  4h  5m  6.789s\n\n"},
      // an estimate of exactly a minute after a resume (20 s, a third left)
      {20000000ULL, 3, 2, std::string(kSince) + " 0m 20.000s\n" + kEstimate + " 1m  0.000s\n\n"},
      // days only by the estimate
      {43200000000ULL, 2, 1, std::string(kSince) + "0d 12h  0m  0.000s\n" + kEstimate + "1d  0h  0m  0.000s\n\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.us);
    EXPECT_EQ(report(c.us, c.needed, c.before), c.out);
  }
}
