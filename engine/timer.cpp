// The microsecond stopwatch and the diagnostics of the clock and of usleep.
#include "engine/timer.h"

#include <cstdio>
#include <sys/time.h>
#include <unistd.h>

// Measures wall-clock intervals with gettimeofday and prints two diagnostics built on them. A
// caller's timeval holds the only state, so timer_init must fill it before timer_diff reads it.
int timer_init(struct timeval *timer)
{
  return gettimeofday(timer, NULL);
}

unsigned long long timer_diff(struct timeval *timer)
{
  struct timeval now;
  gettimeofday(&now, NULL);
  // The microsecond part may borrow: from 5 s 900000 to 7 s 100000 gives 2000000 + 100000 - 900000
  // = 1200000, the unsigned arithmetic needing no special case.
  return (unsigned long long)(now.tv_sec - timer->tv_sec) * 1000000ULL +
         (unsigned long long)now.tv_usec - (unsigned long long)timer->tv_usec;
}

void timertest(void)
{
  FILE *out = stdout;
  fprintf(out, "checking timer functions\n");
  fflush(out);
  struct timeval start;
  timer_init(&start);

  unsigned long long readings = 0, negative = 0, zero = 0, positive = 0;
  unsigned long long smallest = 1000000ULL, biggest = 0, previous = 0;
  for (;;) {
    unsigned long long t = timer_diff(&start);
    readings++;
    if (t == previous) {
      zero++;
    } else if (t < previous) {
      negative++;
    } else {
      unsigned long long step = t - previous;
      positive++;
      if (step < smallest) smallest = step;
      if (step > biggest) biggest = step;
      // Tested only on a forward step, after the reading has been counted and its step recorded.
      if (t > 9999999ULL) break;
    }
    // After a backward step the next one is measured from the lower reading.
    previous = t;
  }
  fprintf(out, "  %llu time measurements within ten seconds\n", readings);
  fprintf(out, "  negative steps: %llu\n", negative);
  fprintf(out, "  zero steps:     %llu\n", zero);
  fprintf(out, "  positive steps: %llu\n", positive);
  fprintf(out, "  smallest (non-zero) time step: %lluusec\n", smallest);
  fprintf(out, "  biggest time step:             %lluusec\n", biggest);
}

void sleeptest(void)
{
  FILE *out = stdout;
  for (unsigned int d = 1000; d <= 128000; d *= 2) {
    // Keeps each series near one second: 1000 sleeps at 1000 us, 7 at 128000 us, so n is never
    // zero in the average.
    unsigned int n = 1000000U / d;
    unsigned long long t_min = ~0ULL, t_max = 0, sum = 0;
    for (unsigned int i = 0; i < n; i++) {
      struct timeval t;
      timer_init(&t);
      usleep(d);
      unsigned long long dt = timer_diff(&t);
      if (dt < t_min) t_min = dt;
      if (dt > t_max) t_max = dt;
      sum += dt;
    }
    fprintf(out, "my_usleep(%6u): t_min = %6lluus, t_max = %6lluus, t_avg = %6lluus\n", d, t_min,
            t_max, sum / n);
    fflush(out);
  }
}
