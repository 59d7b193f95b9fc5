// The settings file torqix.ini.
#ifndef TORQIX_IO_READ_CONFIG_H
#define TORQIX_IO_READ_CONFIG_H

#include "include/torqix.h"

#define SETTINGS_FILE "torqix.ini"

#define DEFAULT_PROGRESS_HEADER \
  "Date   Time     Pct    ETA | Exponent    Bits | GHz-d/day    Sieve     Wait"
#define DEFAULT_PROGRESS_FORMAT "%d %T  %p %e | %M %l-%u |   %g  %s  %W%%"

// Reads the settings of torqix.ini into the record, each checked against its
// limits (warnings for missing and unusable values, which take fixed ones),
// and prints the "Runtime options" summary by the record's verbosity.
// Returns 0.
int read_config(mystuff_t *mystuff);

// Looks up the numeric key `name`: 0 and the value in *value when a line of
// the key holds a number, 1 otherwise (*value untouched).  A number beyond
// the 32-bit range is taken as the nearer end of that range.
int my_read_int(const char *inifile, const char *name, int *value);

// Looks up the text key `name`: 0 when a non-empty value was found (stored
// with at most min(max_len, 250) - 1 characters), 1 otherwise.
int my_read_string(const char *inifile, const char *name, char *value, unsigned int max_len);

#endif  // TORQIX_IO_READ_CONFIG_H
