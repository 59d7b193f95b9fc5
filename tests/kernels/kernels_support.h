// Helpers of the kernel tests: the device functions of the three widths
// called directly on the host, conversions between the device's wide integers
// and exact host numbers (unsigned __int128, GMP), and a seeded generator.
#ifndef TORQIX_TESTS_KERNELS_SUPPORT_H
#define TORQIX_TESTS_KERNELS_SUPPORT_H

#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <climits>
#include <cstring>
#include <random>
#include <string>

#include "kernels/tf_96bit_host.h"

typedef unsigned __int128 u128;

// ------------------------------------------------------------ conversions
inline int96 to96(u128 v) {
  int96 r;
  r.w0 = static_cast<unsigned int>(v);
  r.w1 = static_cast<unsigned int>(v >> 32);
  r.w2 = static_cast<unsigned int>(v >> 64);
  return r;
}
inline u128 from96(int96 a) {
  return (static_cast<u128>(a.w2) << 64) | (static_cast<u128>(a.w1) << 32) | a.w0;
}

// An owned GMP integer.
struct Mpz {
  mpz_t v;
  Mpz() { mpz_init(v); }
  explicit Mpz(unsigned long n) { mpz_init_set_ui(v, n); }
  Mpz(const Mpz &o) { mpz_init_set(v, o.v); }
  Mpz &operator=(const Mpz &o) {
    mpz_set(v, o.v);
    return *this;
  }
  ~Mpz() { mpz_clear(v); }
  std::string str() const {
    char *s = mpz_get_str(nullptr, 10, v);
    std::string r(s);
    void (*freefunc)(void *, size_t);
    mp_get_memory_functions(nullptr, nullptr, &freefunc);
    freefunc(s, std::strlen(s) + 1);
    return r;
  }
};

inline void mpz_set_u128(mpz_t r, u128 v) {
  mpz_set_ui(r, static_cast<unsigned long>(v >> 64));
  mpz_mul_2exp(r, r, 64);
  mpz_add_ui(r, r, static_cast<unsigned long>(v));
}
inline u128 mpz_get_u128(const mpz_t a) {  // a below 2^128
  Mpz t;
  mpz_tdiv_q_2exp(t.v, a, 64);
  u128 hi = mpz_get_ui(t.v);
  mpz_tdiv_r_2exp(t.v, a, 64);
  return (hi << 64) | mpz_get_ui(t.v);
}
// an int192 as a GMP number and back (modulo 2^192)
inline void mpz_set_192(mpz_t r, int192 x) {
  const unsigned int w[6] = {x.w0, x.w1, x.w2, x.w3, x.w4, x.w5};
  mpz_set_ui(r, 0);
  for (int i = 5; i >= 0; i--) {
    mpz_mul_2exp(r, r, 32);
    mpz_add_ui(r, r, w[i]);
  }
}
inline int192 mpz_get_192(const mpz_t a) {
  Mpz t;
  unsigned int w[6];
  for (int i = 0; i < 6; i++) {
    mpz_tdiv_q_2exp(t.v, a, 32 * i);
    mpz_tdiv_r_2exp(t.v, t.v, 32);
    w[i] = static_cast<unsigned int>(mpz_get_ui(t.v));
  }
  return int192{w[0], w[1], w[2], w[3], w[4], w[5]};
}

// ------------------------------------------------------ widths on the host
// The per-candidate work of one width, through the same device functions
// the kernels call.
struct Width {
  int bits;
  void (*split)(unsigned int, int, int, int *, int192 *);
  int96 (*residue)(int96, int192, unsigned int, int, int);
  void (*test)(int96, int192, unsigned int, unsigned int *, int, int);
  void (*mod)(int96 *, int192, int96, float, bool, unsigned int, bool);
  float (*reciprocal)(int96);
  const char *name;
};

inline const Width &width95() {
  static const Width w = {95, exponent_split_95, tf95::residue_FC96<unsigned int>, tf95::host_test_FC96,
                          tf95::mod_192_96<unsigned int>, tf95::reciprocal_FC96<unsigned int>, "95"};
  return w;
}
inline const Width &width75() {
  static const Width w = {75, exponent_split_75, tf75::residue_FC96<unsigned int>, tf75::host_test_FC96,
                          tf75::mod_192_96<unsigned int>, tf75::reciprocal_FC96<unsigned int>, "75"};
  return w;
}
inline const Width &width64() {
  static const Width w = {64, exponent_split_64, tf64::residue_FC96<unsigned int>, tf64::host_test_FC96,
                          tf64::mod_192_96<unsigned int>, tf64::reciprocal_FC96<unsigned int>, "64"};
  return w;
}
// The narrowest first.
inline const Width *const *all_widths() {
  static const Width *const w[3] = {&width64(), &width75(), &width95()};
  return w;
}

// Bit length of a nonzero value.
inline int bitlen(u128 v) {
  int n = 0;
  while (v) {
    n++;
    v >>= 1;
  }
  return n;
}

// |b|^exp mod f, exactly.
inline u128 exact_powmod(int base, unsigned int exp, u128 f) {
  Mpz b, m, r;
  mpz_set_ui(b.v, base_magnitude(base));
  mpz_set_u128(m.v, f);
  mpz_powm_ui(r.v, b.v, exp, m.v);
  return mpz_get_u128(r.v);
}

// The verdict of exact arithmetic: f divides b^exp - 1 (f > 1).
inline bool exact_is_factor(int base, unsigned int exp, u128 f) {
  if (f <= 1) return false;
  u128 r = exact_powmod(base, exp, f);
  return base < 0 ? r == f - 1 : r == 1;
}

// The device verdict of one width through the whole candidate test.
inline unsigned int device_hits(const Width &w, int base, unsigned int exp, int bit_min, u128 f) {
  int tail_bits;
  int192 prefix;
  w.split(exp, base, bit_min, &tail_bits, &prefix);
  unsigned int RES[RES_WORDS] = {0};
  w.test(to96(f), prefix, exp, RES, tail_bits, base);
  return RES[0];
}

inline u128 device_residue(const Width &w, int base, unsigned int exp, int bit_min, u128 f) {
  int tail_bits;
  int192 prefix;
  w.split(exp, base, bit_min, &tail_bits, &prefix);
  return from96(w.residue(to96(f), prefix, exp, tail_bits, base));
}

// The bases the kernel tests use, from the smallest to the magnitude 2^31.
const int kBases[] = {2, 3, 10, -3, -97, 200, 997, 65536, 2147483647, -2147483647, INT_MIN, 5, -5, 7, 11, -12, 101};

// An odd exponent: the largest ones below 2^32, bit 31 set, the smallest, any.
inline unsigned int random_exp(std::mt19937_64 &rng) {
  switch (rng() % 6) {
    case 0: return 4294967291u - 2 * static_cast<unsigned int>(rng() % 64);
    case 1: return 50001u + 2 * static_cast<unsigned int>(rng() % 40000);
    case 2: return (1u << 31) + 1 + 2 * static_cast<unsigned int>(rng() % 1000000);
    default: return (static_cast<unsigned int>(rng() % (4294967291ull - 50000)) + 50000u) | 1u;
  }
}

// A candidate f = 2·k·exp + 1 in [2^level, 2^(level+1)), when there is one.
inline bool random_candidate(std::mt19937_64 &rng, unsigned int exp, int level, u128 &f) {
  const u128 lo = static_cast<u128>(1) << level, step = 2 * static_cast<u128>(exp);
  const u128 kmin = (lo - 1 + step - 1) / step;  // smallest k with 2k·exp + 1 >= 2^level
  const u128 kmax = ((lo << 1) - 2) / step;      // largest with 2k·exp + 1 < 2^(level+1)
  if (kmin == 0 || kmin > kmax) return false;
  u128 span = kmax - kmin + 1, r = (static_cast<u128>(rng()) << 64) | rng();
  u128 k = kmin + r % span;
  if (rng() % 8 == 0) k = (rng() & 1) ? kmax - (rng() % 4) % span : kmin + (rng() % 4) % span;
  f = step * k + 1;
  return true;
}

inline std::string u128_str(u128 v) {
  Mpz m;
  mpz_set_u128(m.v, v);
  return m.str();
}

#endif  // TORQIX_TESTS_KERNELS_SUPPORT_H
