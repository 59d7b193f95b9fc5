// The factor report of a class, the same for every class launcher.
#ifndef TORQIX_TF_REPORT_H
#define TORQIX_TF_REPORT_H

#include "include/torqix.h"

// Prints the factors of the class from h_RES: a factor line for each of the
// first RES_MAX_FACTORS of them, in the order of their slots, then, when
// there are more, the line with the count of those not shown.
void tf_report_factors(mystuff_t *mystuff);

#endif  // TORQIX_TF_REPORT_H
