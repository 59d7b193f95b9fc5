// The factor report of a class: the count in word 0 of the result buffer,
// then the factors in slots of three words (most significant first).
#include "kernels/tf_report.h"

#include <cstddef>

#include "io/output.h"

namespace {

unsigned long long gcd_u64(unsigned long long a, unsigned long long b)
{
  while (b != 0) {
    unsigned long long t = a % b;
    a = b;
    b = t;
  }
  return a;
}

}  // namespace

int tf_factor_divides_number(int base, int96 f)
{
  // |b - 1|: 1 .. 2^31 + 1 for the bases of an assignment
  const unsigned long long m =
      base > 1 ? (unsigned long long)base - 1ULL : 1ULL - (unsigned long long)(long long)base;
  const unsigned __int128 value =
      ((unsigned __int128)f.w2 << 64) | ((unsigned __int128)f.w1 << 32) | (unsigned __int128)f.w0;
  return gcd_u64(m, (unsigned long long)(value % m)) == 1;
}

void tf_report_factors(mystuff_t *mystuff) {
  unsigned int *res = mystuff->h_RES;
  const int count = (int)res[0];
  const int slots = count < RES_MAX_FACTORS ? count : RES_MAX_FACTORS;

  // Drop what only divides b - 1, keeping the order of the others.  Factors
  // beyond the slots cannot be looked at and stay in the count.
  int kept = 0;
  for (int i = 0; i < slots; i++) {
    int96 factor;
    factor.w2 = res[3 * i + 1];
    factor.w1 = res[3 * i + 2];
    factor.w0 = res[3 * i + 3];
    if (!tf_factor_divides_number(mystuff->base, factor)) continue;
    res[3 * kept + 1] = factor.w2;
    res[3 * kept + 2] = factor.w1;
    res[3 * kept + 3] = factor.w0;
    kept++;
  }
  // slots emptied by the dropping hold no factor for whoever reads h_RES next
  for (int i = kept; i < slots; i++) res[3 * i + 1] = res[3 * i + 2] = res[3 * i + 3] = 0;
  const int remaining = count - (slots - kept);
  res[0] = (unsigned int)remaining;

  char decimal[32];  // a 96-bit number has at most 29 decimal digits
  for (int i = 0; i < kept; i++) {
    int96 factor;
    factor.w2 = res[3 * i + 1];
    factor.w1 = res[3 * i + 2];
    factor.w0 = res[3 * i + 3];
    print_dez96(factor, decimal);
    print_factor(mystuff, i, decimal);
  }
  // the line counts the factors not shown: remaining - kept of them
  if (remaining > kept) print_factor(mystuff, remaining - kept + RES_MAX_FACTORS, NULL);
}
