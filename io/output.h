// The result and factor lines of the console and the results file, and the
// results file's time-stamp line.  What goes where follows the run mode:
// nothing in the start-up self-test, the console alone in the full self-test,
// the console and the results file in normal work.
#ifndef TORQIX_IO_OUTPUT_H
#define TORQIX_IO_OUTPUT_H

#include <cstdio>
#include <string>
#include <vector>

#include "include/torqix.h"

// The result line of a stage that found `factorsfound` factors.
void print_result_line(mystuff_t *mystuff, int factorsfound);

// One factor found in a class (factor_index 0 .. RES_MAX_FACTORS - 1, its
// decimal text in factor_decimal), or, with factor_index the class's whole
// factor count and factor_decimal null, the count of the factors not shown.
void print_factor(mystuff_t *mystuff, int factor_index, char *factor_decimal);

// Writes one time-stamp line "[<ctime text>]\n" to the open file f.
void print_timestamp(FILE *f);

// Results-file failures.  Every failed open, write, flush or close of the
// results file prints a warning naming the file and the system's reason and
// raises this flag, so that the stage stops after its class and the work
// loop keeps the assignment's line in the work file.  While it is raised,
// the lines go to the console alone (the class they belong to is done
// again by the next run).
int results_write_failed(void);       // the flag, left as it is
int results_write_failed_take(void);  // the flag, then cleared

// The results-file lines (with their user prefix, without a time-stamp
// line) that reached no file since the last clear: each failed line and
// each that went to the console alone after it.
const std::vector<std::string> &results_unwritten(void);
void results_unwritten_clear(void);

#endif  // TORQIX_IO_OUTPUT_H
