// The microsecond stopwatch (timer_init, timer_diff) and the diagnostics of
// the host's clock and sleep call (timertest, sleeptest) are declared in
// include/torqix.h; this header only gathers them for the engine.
#ifndef TORQIX_ENGINE_TIMER_H
#define TORQIX_ENGINE_TIMER_H

#include "include/torqix.h"

#endif  // TORQIX_ENGINE_TIMER_H
