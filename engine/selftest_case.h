// A self-test case in the stage driver: the window of k around the known
// factor's k that the case's class runs over, and the verdict on what the
// class's launcher reported.
#ifndef TORQIX_ENGINE_SELFTEST_CASE_H
#define TORQIX_ENGINE_SELFTEST_CASE_H

#include "include/torqix.h"

// self-test k window: distance, alignment and width for selftest_type 2 ...
#define SELFTEST_WIDE_DISTANCE 100000000000ULL
#define SELFTEST_WIDE_ALIGN 50000000000ULL
#define SELFTEST_WIDE_WIDTH 200000000000ULL
// ... and for every other selftest_type
#define SELFTEST_NARROW_DISTANCE 1000000000ULL
#define SELFTEST_NARROW_ALIGN 500000000ULL
#define SELFTEST_NARROW_WIDTH 2000000000ULL

// Narrows [*k_min, *k_max] to the window around the known k of a self-test
// case (arithmetic modulo 2^64, wrap-around included); k_min is not rounded.
void selftest_window(unsigned long long k_hint, int selftest_type, int random_offset,
                     unsigned long long *k_min, unsigned long long *k_max);

// Judges a self-test case from h_RES: TF_SELFTEST_PASSED, _NO_FACTOR or
// _WRONG_FACTOR, printing the pass line (full self-test) or the failure lines.
int selftest_verdict(mystuff_t *mystuff, unsigned long long k_hint);

#endif  // TORQIX_ENGINE_SELFTEST_CASE_H
