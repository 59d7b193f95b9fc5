// The GHz-days credit of a range of bit levels.
#ifndef TORQIX_IO_GHZ_DAYS_H
#define TORQIX_IO_GHZ_DAYS_H

// The credit in GHz-days of testing every candidate factor of exponent exp
// from 2^bit_min to 2^bit_max; 0 when bit_max <= bit_min.
double vantorel_ghzdays(unsigned int exp, int bit_min, int bit_max);

#endif  // TORQIX_IO_GHZ_DAYS_H
