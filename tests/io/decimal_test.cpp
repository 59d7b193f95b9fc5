// Decimal printing of the wide integers, checked against exact arithmetic
// (GMP and 128-bit integers).
#include <gmp.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "io/decimal.h"
#include "io_test_support.h"

namespace {

// Takes digits from the low end and puts each in front of the ones before. Zero would never enter
// the loop and come out empty, so it returns early.
std::string dec128(unsigned __int128 v)
{
  if (v == 0) return "0";
  std::string s;
  while (v != 0) {
    s.insert(s.begin(), (char)('0' + (int)(v % 10)));
    v /= 10;
  }
  return s;
}

// Horner's scheme from the highest word down, w[0] being the lowest: each round shifts the sum up
// 32 bits and adds the next word.
std::string gmp_decimal(const unsigned int w[6])
{
  mpz_t z;
  mpz_init(z);
  for (int i = 5; i >= 0; i--) {
    mpz_mul_2exp(z, z, 32);
    mpz_add_ui(z, z, w[i]);
  }
  // With a NULL buffer GMP allocates the text, by default with malloc, so free matches it once r
  // holds a copy.
  char *s = mpz_get_str(NULL, 10, z);
  std::string r(s);
  free(s);
  mpz_clear(z);
  return r;
}

// values at and around the word boundaries, and random ones
std::vector<std::array<unsigned int, 6>> wide_values()
{
  std::vector<std::array<unsigned int, 6>> v;
  for (int bits = 0; bits <= 192; bits++) {
    // 2^bits - 1, 2^bits, 2^bits + 1 (below 2^192)
    for (int delta = -1; delta <= 1; delta++) {
      std::array<unsigned int, 6> w{};
      if (bits == 192 && delta >= 0) continue;
      // Sets the low bits one by one: bits = 33 gives w[0] = 0xFFFFFFFF and w[1] = 1, and bits = 0
      // leaves zero.
      if (delta == -1) {
        for (int i = 0; i < bits; i++) w[i / 32] |= 1U << (i % 32);
      } else {
        if (bits < 192) w[bits / 32] |= 1U << (bits % 32);
        if (delta == 1) w[0] |= 1U;
      }
      v.push_back(w);
    }
  }
  std::mt19937 rng(12345);
  for (int i = 0; i < 2000; i++) {
    std::array<unsigned int, 6> w;
    // The length cycles from one to six words, so about half of the random values also reach the
    // 96-bit test.
    int words = 1 + i % 6;
    for (int j = 0; j < 6; j++) w[j] = j < words ? (unsigned int)rng() : 0;
    v.push_back(w);
  }
  return v;
}

TEST(Decimal, Print192AgainstGmp)
{
  for (const auto &w : wide_values()) {
    int192 a = {w[0], w[1], w[2], w[3], w[4], w[5]};
    char buf[64];
    // The filler makes a missing terminator show up as trailing Z characters.
    memset(buf, 'Z', sizeof(buf));
    print_dez192(buf, a);
    ASSERT_EQ(std::string(buf), gmp_decimal(w.data()));
    ASSERT_LE(strlen(buf), 58U);
  }
  int192 max = {~0U, ~0U, ~0U, ~0U, ~0U, ~0U};
  // 2^192 - 1 has 58 digits, so 59 bytes just hold it and its terminator.
  char buf[59];
  print_dez192(buf, max);
  EXPECT_STREQ(buf, "6277101735386680763835789423207666416102355444464034512895");
}

TEST(Decimal, Print96AgainstInt128)
{
  for (const auto &w : wide_values()) {
    if (w[3] | w[4] | w[5]) continue;
    int96 a = {w[0], w[1], w[2]};
    unsigned __int128 v = ((unsigned __int128)w[2] << 64) | ((unsigned __int128)w[1] << 32) | w[0];
    char buf[30];
    print_dez96(a, buf);
    ASSERT_EQ(std::string(buf), dec128(v));
  }
  int96 zero = {0, 0, 0}, max = {~0U, ~0U, ~0U};
  char buf[30];
  print_dez96(zero, buf);
  EXPECT_STREQ(buf, "0");
  print_dez96(max, buf);
  EXPECT_STREQ(buf, "79228162514264337593543950335");
}

}  // namespace
