// Stop requests: SIGINT and SIGTERM counted in the state record.
#ifndef TORQIX_DRIVER_SIGNAL_HANDLER_H
#define TORQIX_DRIVER_SIGNAL_HANDLER_H

#include "torqix.h"

// The state record the handler counts the stop requests in (its field
// exit_requests); NULL until register_signal_handler stores it.
extern mystuff_t *signal_handler_mystuff;

// Stores the state record for the handler, then installs the handler for
// SIGINT and SIGTERM.
void register_signal_handler(mystuff_t *mystuff);

// The handler of SIGINT and SIGTERM.  The first signal asks for a stop after
// the current class; the second ends the process at once with status 1.
// Everything it does is async-signal-safe.
void my_signal_handler(int sig);

#endif  // TORQIX_DRIVER_SIGNAL_HANDLER_H
