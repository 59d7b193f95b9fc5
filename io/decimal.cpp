// Decimal text of the wide unsigned integers: one digit per division of the
// whole number by 10, word by word from the most significant one.
#include "io/decimal.h"

void print_dez192(char *buf, int192 a)
{
  unsigned int w[6] = {a.w0, a.w1, a.w2, a.w3, a.w4, a.w5};
  if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5]) == 0) {
    buf[0] = '0';
    buf[1] = '\0';
    return;
  }
  char digits[58];
  int n = 0;
  bool nonzero = true;
  while (nonzero && n < 58) {
    unsigned long long rem = 0;
    nonzero = false;
    for (int i = 5; i >= 0; i--) {
      unsigned long long cur = (rem << 32) | w[i];
      w[i] = (unsigned int)(cur / 10ULL);
      rem = cur % 10ULL;
      if (w[i] != 0) nonzero = true;
    }
    digits[n++] = (char)('0' + rem);
  }
  for (int i = 0; i < n; i++) buf[i] = digits[n - 1 - i];
  buf[n] = '\0';
}

void print_dez96(int96 a, char *buf)
{
  int192 wide;
  wide.w0 = a.w0;
  wide.w1 = a.w1;
  wide.w2 = a.w2;
  wide.w3 = 0;
  wide.w4 = 0;
  wide.w5 = 0;
  print_dez192(buf, wide);
}
