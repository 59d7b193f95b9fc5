// Stop requests: SIGINT and SIGTERM counted in the state record.
#ifndef TORQIX_DRIVER_SIGNAL_HANDLER_H
#define TORQIX_DRIVER_SIGNAL_HANDLER_H

#include "torqix.h"

// The handler of SIGINT and SIGTERM.  The first signal asks for a stop after
// the current class; the second ends the process at once with status 1.
// Everything it does is async-signal-safe.
void my_signal_handler(int sig);

#endif  // TORQIX_DRIVER_SIGNAL_HANDLER_H
