// The progress line of the console.
#ifndef TORQIX_IO_STATUS_LINE_H
#define TORQIX_IO_STATUS_LINE_H

#include "include/torqix.h"

// Prints the progress line of the class just finished (and the header when
// it is due) on standard output; nothing in the start-up self-test.  Reads
// the class figures of the record and counts down status_header_countdown.
void print_status_line(mystuff_t *mystuff);

#endif  // TORQIX_IO_STATUS_LINE_H
