// Greatest common divisor and least common multiple of 32-bit numbers, for
// the residue table's moduli and their fit to the class count.
#ifndef TORQIX_ENGINE_ARITH_H
#define TORQIX_ENGINE_ARITH_H

// Euclid's remainder loop; gcd(0, b) = b.
inline unsigned int gcd(unsigned int a, unsigned int b)
{
  while (b != 0) {
    unsigned int t = a % b;
    a = b;
    b = t;
  }
  return a;
}

// lcm in 64 bits, so that no modulus can overflow it; 0 when a or b is 0
inline unsigned long long lcm(unsigned int a, unsigned int b)
{
  if (a == 0 || b == 0) return 0;
  return (unsigned long long)a / gcd(a, b) * b;
}

#endif  // TORQIX_ENGINE_ARITH_H
