// Decimal printing of the wide integers.
#ifndef TORQIX_IO_DECIMAL_H
#define TORQIX_IO_DECIMAL_H

#include "include/torqix.h"

// Writes the decimal digits of `a` (no sign, no leading zeros, "0" for zero)
// and a terminating zero into buf, which holds 59 bytes: 2^192 - 1 has 58
// digits.
void print_dez192(char *buf, int192 a);

// The same for an int96; buf holds 30 bytes (2^96 - 1 has 29 digits).
void print_dez96(int96 a, char *buf);

#endif  // TORQIX_IO_DECIMAL_H
