// The microsecond stopwatch and the diagnostics of the host's clock and
// sleep call.
#ifndef TORQIX_ENGINE_TIMER_H
#define TORQIX_ENGINE_TIMER_H

#include <sys/time.h>

// Starts (or restarts) a stopwatch: the wall-clock time now, in *timer.
// Returns the result of gettimeofday.
int timer_init(struct timeval *timer);

// Microseconds since the stopwatch's start (unsigned: a clock set back
// wraps); the stopwatch is left as it is.
unsigned long long timer_diff(struct timeval *timer);

// "--timertest": ten seconds of clock readings and their steps.
void timertest(void);

// "--sleeptest": eight series of usleep calls of 1 ms up to 128 ms, with the
// shortest, longest and average time each took.
void sleeptest(void);

#endif  // TORQIX_ENGINE_TIMER_H
