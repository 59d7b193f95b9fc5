// Console and results-file output: the progress line, the result and factor
// lines, the time-stamp line, the usage text, decimal printing of the wide
// integers and the GHz-days credit.
#ifndef TORQIX_IO_OUTPUT_H
#define TORQIX_IO_OUTPUT_H

#include <cstdio>

#include "include/torqix.h"

// Writes one time-stamp line "[<ctime text>]\n" to the open file f.
void print_timestamp(FILE *f);

// Results-file failures.  Every failed open, write, flush or close of the
// results file prints a warning naming the file and raises this flag, so that
// the work loop can keep the assignment's line in the work file.
#define TQ_HAVE_RESULTS_WRITE_FAILED 1
int results_write_failed(void);       // the flag, left as it is
int results_write_failed_take(void);  // the flag, then cleared

#endif  // TORQIX_IO_OUTPUT_H
