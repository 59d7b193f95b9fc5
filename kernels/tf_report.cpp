// The factor report of a class: the count in word 0 of the result buffer,
// then the factors in slots of three words (most significant first).
#include "kernels/tf_report.h"

#include <cstddef>

void tf_report_factors(mystuff_t *mystuff) {
  const int count = (int)mystuff->h_RES[0];
  const int shown = count < RES_MAX_FACTORS ? count : RES_MAX_FACTORS;
  char decimal[32];  // a 96-bit number has at most 29 decimal digits
  for (int i = 0; i < shown; i++) {
    int96 factor;
    factor.w2 = mystuff->h_RES[3 * i + 1];
    factor.w1 = mystuff->h_RES[3 * i + 2];
    factor.w0 = mystuff->h_RES[3 * i + 3];
    print_dez96(factor, decimal);
    print_factor(mystuff, i, decimal);
  }
  if (count > RES_MAX_FACTORS) print_factor(mystuff, count, NULL);
}
