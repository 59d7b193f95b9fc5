// The first part of the start-up report: the banner, the compile-time
// options and the settings of torqix.ini.
#ifndef TORQIX_DRIVER_STARTUP_REPORT_H
#define TORQIX_DRIVER_STARTUP_REPORT_H

#include "include/torqix.h"

// Prints the banner and, at verbosity 1 and above, the compile-time options;
// then reads the settings file into the state record (read_config prints the
// "Runtime options" and the warnings of the settings).
void report_build_and_settings(mystuff_t *mystuff);

#endif  // TORQIX_DRIVER_STARTUP_REPORT_H
