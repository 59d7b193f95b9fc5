// The GHz-days credit of trial factoring: each bit level b weighs 2^(b - 48)
// times the cost of one bit at that level, and the sum scales with
// 1680 / exponent.
#include "io/ghz_days.h"

#include <cmath>

double vantorel_ghzdays(unsigned int exp, int bit_min, int bit_max)
{
  double sum = 0.0;
  for (int b = bit_min + 1; b <= bit_max; b++) {
    double cost;
    if (b <= 62)
      cost = 0.01116;
    else if (b <= 64)
      cost = 0.017832;
    else
      cost = 0.016968;
    sum = pow(2.0, (double)(b - 48)) * cost + sum;
  }
  return (1680.0 / (double)exp) * sum;
}
