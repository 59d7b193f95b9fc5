// R[b]p = (b^p - 1)/(b - 1) modulo m, computed exactly as the sum of b^i for
// i below p (doubling and stepping the number of terms), in 128-bit
// arithmetic and without dividing by b - 1: it holds for every m, also one
// that shares a factor with b - 1.  Shared by the tests; none of it comes
// from the program.
#ifndef TORQIX_TESTS_SUPPORT_REPUNIT_MOD_H
#define TORQIX_TESTS_SUPPORT_REPUNIT_MOD_H

inline unsigned long long repunit_mod(int base, unsigned int exp, unsigned long long m)
{
  typedef unsigned __int128 u128;
  const unsigned long long magnitude = base < 0 ? 0ULL - (unsigned long long)(long long)base : (unsigned long long)base;
  const unsigned long long r = magnitude % m;
  const unsigned long long b = base < 0 && r != 0 ? m - r : r;  // b mod m
  unsigned long long sum = 0, power = 1 % m;  // of the first n terms, and b^n
  for (int bit = 31; bit >= 0; bit--) {
    sum = (unsigned long long)((u128)sum * ((power + 1) % m) % m);  // n -> 2n
    power = (unsigned long long)((u128)power * power % m);
    if ((exp >> bit) & 1u) {  // n -> n + 1
      sum = (unsigned long long)(((u128)sum * b + 1) % m);
      power = (unsigned long long)((u128)power * b % m);
    }
  }
  return sum;
}

#endif  // TORQIX_TESTS_SUPPORT_REPUNIT_MOD_H
