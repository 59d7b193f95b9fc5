// The carry chains of the wide-integer arithmetic, written once for both of
// their forms: nvcc builds this into the probe kernel with the inline PTX
// blocks (chains_probe.cu), the host compiler into the tests with their C++
// twins.
//
// Each chain reads words of its own and runs a few rounds, its first three
// result words becoming its `a` for the next round (the top bit of the
// third one cleared, so that the squares stay in their exact range).  The loop-carried words
// are what lets nvcc give an output the register of an input (as it does in
// the kernels' squaring loops), which is how an output without an early
// clobber overwrites an input that its block still reads; straight-line
// code gets fresh registers and would hide that.
#ifndef TORQIX_TESTS_PTX_CHAINS_PROBE_INC_H
#define TORQIX_TESTS_PTX_CHAINS_PROBE_INC_H

#define CHAIN_WORDS 8  // a (3 words), b (3), m, e
#define CHAIN_COUNT 14
#define CHAIN_RESULT 6  // words of the widest result, the 192-bit square
#define CHAIN_FEEDBACK_W2 0x7fffffffu
#define CHAINS_IN (CHAIN_WORDS * CHAIN_COUNT)
#define CHAINS_OUT (CHAIN_RESULT * CHAIN_COUNT)

// The words of one chain: a = w[0..2], b = w[3..5], a 32-bit multiplier
// m = w[6] and an exponent e = w[7].  The squares see a as it is, so a case
// outside a square's exact range still compares the two forms word for word.
struct chain_args {
  int96 a, b;
  unsigned int m, e;
};

// One round of chain c into r[0..5]; words a chain does not produce keep
// what r held.
__device__ __forceinline__ void chain_round(unsigned int c, const chain_args &q, unsigned int *r) {
  using namespace tf95;
  const int96 a = q.a, b = q.b;
  int96 d;
  int192 s = {r[0], r[1], r[2], r[3], r[4], r[5]};
  switch (c) {
    case 0:
      sub_96(&d, a, b);
      r[0] = d.w0, r[1] = d.w1, r[2] = d.w2;
      break;
    case 1:
      r[0] = a.w0, r[1] = a.w1, r[2] = a.w2, r[3] = q.m;
      sub_4w(r[0], r[1], r[2], r[3], b.w0, b.w1, b.w2, q.e);
      break;
    case 2:
      r[0] = a.w0, r[1] = a.w1, r[2] = a.w2;
      sub_3w(r[0], r[1], r[2], b.w0, b.w1, b.w2);
      break;
    case 3:
      mul_96_32(r[0], r[1], r[2], r[3], q.m, a.w0, a.w1, a.w2);
      break;
    case 4:
      mul_64_32(r[0], r[1], r[2], q.m, a.w0, a.w1);
      break;
    case 5:
      r[0] = a.w0, r[1] = a.w1, r[2] = a.w2, r[3] = b.w0;
      mul_128_32(r[0], r[1], r[2], r[3], q.m);
      break;
    case 6:
      square_96_192(&s, a);
      r[0] = s.w0, r[1] = s.w1, r[2] = s.w2, r[3] = s.w3, r[4] = s.w4, r[5] = s.w5;
      break;
    case 7:
      square_96_160(&s, a);
      r[0] = s.w0, r[1] = s.w1, r[2] = s.w2, r[3] = s.w3, r[4] = s.w4;
      break;
    case 8:
      square_96_128(&s, a);
      r[0] = s.w0, r[1] = s.w1, r[2] = s.w2, r[3] = s.w3;
      break;
    case 9:
      make_k(r[0], r[1], int96{a.w0, a.w1, 0}, q.m);
      break;
    case 10:
      create_FC96(&d, q.e, int96{a.w0, a.w1, 0}, q.m);
      r[0] = d.w0, r[1] = d.w1, r[2] = d.w2;
      break;
    case 11:
      create_fbase96(&d, int96{a.w0, a.w1, 0}, q.e, q.m);
      r[0] = d.w0, r[1] = d.w1, r[2] = d.w2;
      break;
    case 12:
      create_FC96_mad(&d, q.e, a, q.m);
      r[0] = d.w0, r[1] = d.w1, r[2] = d.w2;
      break;
    default:
      r[0] = tq_shl(a.w0, q.m & 63u);
      break;
  }
}

// Every chain of one case: `rounds` rounds each.
__device__ __forceinline__ void chains_probe_case(const unsigned int *in, unsigned int *out, unsigned int rounds) {
#if defined(__CUDA_ARCH__)
#pragma unroll
#endif
  for (unsigned int c = 0; c < CHAIN_COUNT; c++) {
    const unsigned int *w = in + CHAIN_WORDS * c;
    chain_args q = {{w[0], w[1], w[2]}, {w[3], w[4], w[5]}, w[6], w[7]};
    unsigned int r[CHAIN_RESULT] = {w[0], w[1], w[2], 0, 0, 0};
    for (unsigned int i = 0; i < rounds; i++) {
      chain_round(c, q, r);
      q.a = int96{r[0], r[1], r[2] & CHAIN_FEEDBACK_W2};
    }
    for (unsigned int j = 0; j < CHAIN_RESULT; j++) out[CHAIN_RESULT * c + j] = r[j];
  }
}

#endif  // TORQIX_TESTS_PTX_CHAINS_PROBE_INC_H
