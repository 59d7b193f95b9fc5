// The timing report at the end of a stage: the elapsed time and, after a
// resume, the estimated total, in days, hours, minutes and seconds.
#include "engine/timing_report.h"

#include <cstdio>

namespace {

const unsigned long long kMsPerMinute = 60000ULL;
const unsigned long long kMsPerHour = 3600000ULL;
const unsigned long long kMsPerDay = 86400000ULL;

// A time in ms as days, hours, minutes and seconds; `scale` (the estimate)
// decides which units appear.  A scale of exactly one minute, hour or day
// already shows that unit.
void print_time_units(unsigned long long ms, unsigned long long scale)
{
  if (scale >= kMsPerDay) printf("%llud ", ms / kMsPerDay);
  if (scale >= kMsPerHour) printf("%2lluh ", (ms / kMsPerHour) % 24);
  if (scale >= kMsPerMinute) printf("%2llum ", (ms / kMsPerMinute) % 60);
  printf("%2llu.%03llus\n", (ms / 1000) % 60, ms % 1000);
}

}  // namespace

void print_stage_time(unsigned long long elapsed_us, int classes_needed, int classes_done_before)
{
  unsigned long long ms = elapsed_us / 1000;
  unsigned long long est = ms;
  if (classes_needed > classes_done_before && classes_done_before > 0)
    est = ms * (unsigned long long)classes_needed /
          (unsigned long long)(classes_needed - classes_done_before);

  if (classes_done_before == 0)
    printf("tf(): total time spent: ");
  else
    printf("tf(): time spent since restart:   ");
  print_time_units(ms, est);
  if (classes_done_before > 0) {
    printf("      estimated total time spent: ");
    print_time_units(est, est);
  }
  printf("\n");
}
