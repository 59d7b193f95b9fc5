// The exponent split of the trial-factoring kernels: the leading bits of the
// exponent are the same for every candidate, so their power of the base is
// made once per class on the host and the kernels start from it.
#include "kernels/tf_kernels.h"

namespace {

// Schoolbook product of `words` words of b by one 32-bit word, wrapping
// modulo 2^(32·words).
void mul_words(unsigned int *r, unsigned int a, const unsigned int *b, int words) {
  unsigned long long carry = 0;
  for (int j = 0; j < words; j++) {
    unsigned long long t = static_cast<unsigned long long>(a) * b[j] + carry;
    r[j] = static_cast<unsigned int>(t);
    carry = t >> 32;
  }
}

void to_words(unsigned int *w, const int192 &x) {
  w[0] = x.w0;
  w[1] = x.w1;
  w[2] = x.w2;
  w[3] = x.w3;
  w[4] = x.w4;
  w[5] = x.w5;
}

}  // namespace

void mul96(int192 *r, unsigned int a, int192 b) {
  unsigned int in[6], out[6];
  to_words(in, b);
  mul_words(out, a, in, 6);
  r->w0 = out[0];
  r->w1 = out[1];
  r->w2 = out[2];
  r->w3 = out[3];
  r->w4 = out[4];
  r->w5 = out[5];
}

void mul75(int192 *r, unsigned int a, int192 b) {
  unsigned int in[6], out[6];
  to_words(in, b);
  mul_words(out, a, in, 5);
  r->w0 = out[0];
  r->w1 = out[1];
  r->w2 = out[2];
  r->w3 = out[3];
  r->w4 = out[4];
}

void mul64(int192 *r, unsigned int a, int192 b) { mul75(r, a, b); }

unsigned int base_magnitude(int base) {
  // negate in unsigned arithmetic: defined for every int, INT_MIN included
  return base < 0 ? 0u - static_cast<unsigned int>(base) : static_cast<unsigned int>(base);
}

void exponent_split(unsigned int exp, int base, int bit_min, int prefix_cap, prefix_product_t product,
                    int *tail_bits, int192 *prefix_power) {
  const unsigned int b = base_magnitude(base);

  // smallest t with 2^t >= exp, minus one: the position of the top bit for
  // every exponent that is not a power of two
  int t = 0;
  while (t < 32 && (1ull << t) < exp) t++;
  int tb = t - 1;

  int exp_prefix = 1;
  int limit = tb - 3 < prefix_cap ? tb - 3 : prefix_cap;
  if (b <= 10) {
    while ((exp_prefix < limit || exp_prefix * 10 < bit_min * 3) && tb > 1) {
      tb--;
      exp_prefix = 2 * exp_prefix + static_cast<int>((exp >> tb) & 1u);
    }
  }

  int192 p = {1, 0, 0, 0, 0, 0};
  for (int i = 0; i < exp_prefix; i++) product(&p, b, p);

  *tail_bits = tb;
  *prefix_power = p;
}

void exponent_split_95(unsigned int exp, int base, int bit_min, int *tail_bits, int192 *prefix_power) {
  exponent_split(exp, base, bit_min, TF_PREFIX_CAP_95, mul96, tail_bits, prefix_power);
}

void exponent_split_75(unsigned int exp, int base, int bit_min, int *tail_bits, int192 *prefix_power) {
  exponent_split(exp, base, bit_min, TF_PREFIX_CAP_75, mul75, tail_bits, prefix_power);
}

void exponent_split_64(unsigned int exp, int base, int bit_min, int *tail_bits, int192 *prefix_power) {
  exponent_split(exp, base, bit_min, TF_PREFIX_CAP_64, mul64, tail_bits, prefix_power);
}
