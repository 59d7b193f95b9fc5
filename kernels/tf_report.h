// The factor report of a class, the same for every class launcher.
#ifndef TORQIX_TF_REPORT_H
#define TORQIX_TF_REPORT_H

#include "include/torqix.h"

// 1 when f, which satisfies b^p = 1 (mod f), divides R[b]p = (b^p - 1)/(b - 1),
// that is when f shares no factor with b - 1.  A prime q dividing both
// cannot divide R[b]p, which is p (mod q), and q is not p, as q divides
// 2kp + 1.
int tf_factor_divides_number(int base, int96 f);

// The factors of the class in h_RES: those that only divide b - 1 are
// dropped from the slots and the count (h_RES[0], which the launchers
// return), then a factor line is printed for each one left in the first
// RES_MAX_FACTORS slots, in their order, and, when there are more, the line
// with the count of those not shown.
void tf_report_factors(mystuff_t *mystuff);

#endif  // TORQIX_TF_REPORT_H
