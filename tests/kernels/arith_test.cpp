// The 32-bit primitives, the int96 operations, the squares and the candidate
// builders against exact 64- and 128-bit arithmetic.
#include <vector>

#include "kernels_support.h"

namespace {

using namespace tf95;

// Checks multi-word arithmetic against the same values computed in wider integers or with GMP. A
// table drives one loop over the 32-bit primitives, and a further test strings the carry versions
// together over four words. The int96 compare and subtract, the squares and the functions that
// build 2·exp·k + 1 follow, with to96 and from96 converting between u128 and the word structs.
// Hand-picked edge values are mixed with random ones from generators with fixed seeds, so a
// failure repeats on the next run.
const unsigned int kEdge[] = {0u,          1u,          2u,          3u,          0x7fffffffu, 0x80000000u,
                              0x80000001u, 0xfffffffeu, 0xffffffffu, 0x0000ffffu, 0x00010000u, 0x12345678u};

// Puts the edge values first and appends random_count random words. The edges lie around 0, 2^16,
// 2^31 and 2^32, where carries and the top bit change; with 20 random words the list has 32
// entries, which the callers combine in pairs.
std::vector<unsigned int> operands(std::mt19937_64 &rng, int random_count) {
  std::vector<unsigned int> v(std::begin(kEdge), std::end(kEdge));
  for (int i = 0; i < random_count; i++) v.push_back(static_cast<unsigned int>(rng()));
  return v;
}

// One primitive: its result and carry out from a, b, c and the carry in,
// next to the exact value of the operation (up to 66 bits).
struct Prim {
  const char *name;
  unsigned int (*run)(unsigned int a, unsigned int b, unsigned int c, unsigned int cy_in, unsigned int &cy_out);
  // The operands are widened to 64 bits so that a·b cannot overflow: (2^32 - 1)^2 is below 2^64. A
  // negative difference wraps modulo 2^64, which the borrow check relies on.
  unsigned long long (*exact)(unsigned long long a, unsigned long long b, unsigned long long c, unsigned long long cy);
  bool sets_flag;  // carry out compared
  bool borrow;     // flag is a borrow
};

typedef unsigned long long u64;

// One row per primitive; operands that an operation does not use stay unnamed in its lambda. The
// two flags at the end of a row say whether the test compares the carry out with the exact value
// and whether it reads it as a borrow, so they must match the primitive.
const Prim kPrims[] = {
    {"__umul32", [](unsigned a, unsigned b, unsigned, unsigned cy, unsigned &o) { o = cy; return __umul32(a, b); },
     [](u64 a, u64 b, u64, u64) { return a * b; }, false, false},
    {"__umul32hi", [](unsigned a, unsigned b, unsigned, unsigned cy, unsigned &o) { o = cy; return __umul32hi(a, b); },
     [](u64 a, u64 b, u64, u64) { return (a * b) >> 32; }, false, false},
    {"__add_cc", [](unsigned a, unsigned b, unsigned, unsigned, unsigned &o) { return __add_cc(a, b, o); },
     [](u64 a, u64 b, u64, u64) { return a + b; }, true, false},
    {"__addc_cc",
     [](unsigned a, unsigned b, unsigned, unsigned cy, unsigned &o) {
       // This primitive uses one variable for both directions: o brings the carry in and is
       // overwritten with the carry out, so it must be set before the call.
       o = cy;
       return __addc_cc(a, b, o);
     },
     [](u64 a, u64 b, u64, u64 cy) { return a + b + cy; }, true, false},
    {"__addc", [](unsigned a, unsigned b, unsigned, unsigned cy, unsigned &o) { o = cy; return __addc(a, b, cy); },
     [](u64 a, u64 b, u64, u64 cy) { return a + b + cy; }, false, false},
    {"__sub_cc", [](unsigned a, unsigned b, unsigned, unsigned, unsigned &o) { return __sub_cc(a, b, o); },
     [](u64 a, u64 b, u64, u64) { return a - b; }, true, true},
    {"__subc_cc",
     [](unsigned a, unsigned b, unsigned, unsigned cy, unsigned &o) {
       o = cy;
       return __subc_cc(a, b, o);
     },
     [](u64 a, u64 b, u64, u64 cy) { return a - b - cy; }, true, true},
    {"__subc", [](unsigned a, unsigned b, unsigned, unsigned cy, unsigned &o) { o = cy; return __subc(a, b, cy); },
     [](u64 a, u64 b, u64, u64 cy) { return a - b - cy; }, false, true},
    {"__umad32", [](unsigned a, unsigned b, unsigned c, unsigned cy, unsigned &o) { o = cy; return __umad32(a, b, c); },
     [](u64 a, u64 b, u64 c, u64) { return ((a * b) & 0xffffffffu) + c; }, false, false},
    {"__umad32_cc", [](unsigned a, unsigned b, unsigned c, unsigned, unsigned &o) { return __umad32_cc(a, b, c, o); },
     [](u64 a, u64 b, u64 c, u64) { return ((a * b) & 0xffffffffu) + c; }, true, false},
    {"__umad32c",
     [](unsigned a, unsigned b, unsigned c, unsigned cy, unsigned &o) { o = cy; return __umad32c(a, b, c, cy); },
     [](u64 a, u64 b, u64 c, u64 cy) { return ((a * b) & 0xffffffffu) + c + cy; }, false, false},
    {"__umad32c_cc",
     [](unsigned a, unsigned b, unsigned c, unsigned cy, unsigned &o) {
       o = cy;
       return __umad32c_cc(a, b, c, o);
     },
     [](u64 a, u64 b, u64 c, u64 cy) { return ((a * b) & 0xffffffffu) + c + cy; }, true, false},
    {"__umad32hi",
     [](unsigned a, unsigned b, unsigned c, unsigned cy, unsigned &o) { o = cy; return __umad32hi(a, b, c); },
     [](u64 a, u64 b, u64 c, u64) { return ((a * b) >> 32) + c; }, false, false},
    {"__umad32hi_cc",
     [](unsigned a, unsigned b, unsigned c, unsigned, unsigned &o) { return __umad32hi_cc(a, b, c, o); },
     [](u64 a, u64 b, u64 c, u64) { return ((a * b) >> 32) + c; }, true, false},
    {"__umad32hic",
     [](unsigned a, unsigned b, unsigned c, unsigned cy, unsigned &o) { o = cy; return __umad32hic(a, b, c, cy); },
     [](u64 a, u64 b, u64 c, u64 cy) { return ((a * b) >> 32) + c + cy; }, false, false},
    {"__umad32hic_cc",
     [](unsigned a, unsigned b, unsigned c, unsigned cy, unsigned &o) {
       o = cy;
       return __umad32hic_cc(a, b, c, o);
     },
     [](u64 a, u64 b, u64 c, u64 cy) { return ((a * b) >> 32) + c + cy; }, true, false},
};

TEST(Primitives, AgreeWithExactArithmeticForEdgeAndRandomOperands) {
  std::mt19937_64 rng(101);
  const std::vector<unsigned int> v = operands(rng, 20);
  for (const Prim &p : kPrims) {
    for (unsigned int a : v)
      for (unsigned int b : v)
        for (unsigned int c : {0u, 1u, 0xffffffffu, static_cast<unsigned int>(rng())})
          for (unsigned int cy : {0u, 1u}) {
            unsigned int out;
            const unsigned int r = p.run(a, b, c, cy, out);
            const u64 e = p.exact(a, b, c, cy);
            // Only the low 32 bits are compared here; what lies above them is the carry, checked
            // separately below.
            ASSERT_EQ(r, static_cast<unsigned int>(e)) << p.name << " a=" << a << " b=" << b << " c=" << c << " cy=" << cy;
            if (p.sets_flag) {
              // A sum here stays below 2^33, so bit 32 is the carry. A difference below zero wraps
              // to the top of the 64-bit range: 0 - 1 gives 2^64 - 1, whose bit 63 is the borrow,
              // while a shift by 32 would give 0xffffffff instead of 1.
              const unsigned int want = p.borrow ? static_cast<unsigned int>(e >> 63) : static_cast<unsigned int>(e >> 32);
              ASSERT_EQ(out, want) << p.name << " carry, a=" << a << " b=" << b << " c=" << c << " cy=" << cy;
            } else {
              ASSERT_EQ(out, cy) << p.name << " must not touch the carry";
            }
          }
  }
}

// Treats hi:lo as one 64-bit number and expects the low word after a shift by n. With lo = 0, hi =
// 1 and n = 1 the result is 0x80000000. The shift by 0, which must return lo unchanged, is
// included.
TEST(Primitives, FunnelShiftRight) {
  std::mt19937_64 rng(102);
  const std::vector<unsigned int> v = operands(rng, 10);
  for (unsigned int lo : v)
    for (unsigned int hi : v)
      for (unsigned int n = 0; n < 32; n++)
        ASSERT_EQ(__fshift_r(lo, hi, n), static_cast<unsigned int>((((u64)hi << 32) | lo) >> n)) << lo << " " << hi << " " << n;
}

// A long carry chain through the primitives equals a 128-bit sum.
TEST(Primitives, ChainsCarryThroughManyWords) {
  std::mt19937_64 rng(103);
  for (int i = 0; i < 20000; i++) {
    u128 a = (static_cast<u128>(rng()) << 64) | rng(), b = (static_cast<u128>(rng()) << 64) | rng();
    // Every fourth a is within 3 of 2^128 - 1, so its upper three words are all ones. A carry out
    // of word 0 then runs through every word above it, which random words seldom do.
    if (i % 4 == 0) a = ~static_cast<u128>(0) - (rng() & 3);
    unsigned int cy, s[4], d[4];
    unsigned int aw[4], bw[4];
    for (int j = 0; j < 4; j++) {
      aw[j] = static_cast<unsigned int>(a >> (32 * j));
      bw[j] = static_cast<unsigned int>(b >> (32 * j));
    }
    // The calls must go from the lowest word to the highest, since each one consumes the cy left
    // by the one before. The last step returns no carry, so the sum wraps modulo 2^128, just as a
    // + b does in u128.
    s[0] = __add_cc(aw[0], bw[0], cy);
    s[1] = __addc_cc(aw[1], bw[1], cy);
    s[2] = __addc_cc(aw[2], bw[2], cy);
    s[3] = __addc(aw[3], bw[3], cy);
    // The first subtraction sets cy afresh, so nothing left over from the addition gets into this
    // chain.
    d[0] = __sub_cc(aw[0], bw[0], cy);
    d[1] = __subc_cc(aw[1], bw[1], cy);
    d[2] = __subc_cc(aw[2], bw[2], cy);
    d[3] = __subc(aw[3], bw[3], cy);
    u128 sum = 0, diff = 0;
    for (int j = 3; j >= 0; j--) {
      sum = (sum << 32) | s[j];
      diff = (diff << 32) | d[j];
    }
    ASSERT_EQ(sum, a + b);
    ASSERT_EQ(diff, a - b);
  }
}

// ------------------------------------------------------------ int96 ops
const u128 kMask96 = (static_cast<u128>(1) << 96) - 1;

// Returns a random value below 2^bits. From 128 bits on, the full draw is returned, because
// shifting a 128-bit integer by its own width is undefined.
u128 rand96(std::mt19937_64 &rng, int bits) {
  u128 v = (static_cast<u128>(rng()) << 64) | rng();
  return bits >= 128 ? v : v & ((static_cast<u128>(1) << bits) - 1);
}

TEST(Int96, CompareAndSubtract) {
  struct Case {
    u128 a, b;
  };
  const u128 w0max = 0xffffffffu, one = 1;
  // The pairs beside a word boundary make the words disagree: in 2^64 against 2^64 - 1 the larger
  // number has the smaller low words, so the top word must decide, and the difference 1 needs a
  // borrow through two words.
  std::vector<Case> cases = {
      {5, 5}, {w0max, 1}, {1, w0max}, {0, 1}, {one << 64, (one << 64) - 1}, {one << 32, w0max},
      {kMask96, kMask96}, {kMask96, 0}, {0, kMask96}, {(one << 64) | 1, (one << 64) | 2},
  };
  std::mt19937_64 rng(104);
  for (int i = 0; i < 100000; i++) {
    u128 a = rand96(rng, 96), b = rand96(rng, 96);
    // Two random 96-bit numbers nearly always differ in the top word. Copying the upper words of a
    // into b forces the comparison down to the lower words in half of the pairs.
    switch (i % 4) {
      case 1: b = (a & ~static_cast<u128>(0xffffffffu)) | (b & 0xffffffffu); break;  // same w2, w1
      case 2: b = (a & (kMask96 ^ ((one << 64) - 1))) | (b & ((one << 64) - 1)); break;  // same w2
      default: break;
    }
    cases.push_back({a, b});
  }
  for (const Case &c : cases) {
    ASSERT_EQ(cmp_ge_96(to96(c.a), to96(c.b)), c.a >= c.b) << u128_str(c.a) << " " << u128_str(c.b);
    int96 r;
    sub_96(&r, to96(c.a), to96(c.b));
    // Pairs with a < b are subtracted as well, and the result must wrap modulo 2^96: 0 - 1 gives
    // kMask96.
    ASSERT_EQ(from96(r), (c.a - c.b) & kMask96);
  }
}

// ---------------------------------------------------------------- squares
struct SquareCase {
  const char *name;
  void (*square)(int192 *, int96);
  int exact_bits;   // exact for a below 2^exact_bits
  int words;        // words written
  int input_bits;   // bits of a the square uses
};

void square_against_gmp(const SquareCase &s, u128 a) {
  // The result is filled with a marker first, so that a word the square should leave alone can be
  // recognised afterwards by its unchanged value.
  int192 r = {0xdeadbeef, 0xdeadbeef, 0xdeadbeef, 0xdeadbeef, 0xdeadbeef, 0xdeadbeef};
  s.square(&r, to96(a));
  Mpz x, sq;
  mpz_set_u128(x.v, a & ((static_cast<u128>(1) << s.input_bits) - 1));
  mpz_mul(sq.v, x.v, x.v);
  // Keeps the part of the exact square that fits the written words. At the limits in the table
  // nothing is cut off: 95 bits square to at most 190, 80 to 160 and 64 to 128.
  mpz_tdiv_r_2exp(sq.v, sq.v, 32 * s.words);
  int192 want = mpz_get_192(sq.v);
  const unsigned int got[6] = {r.w0, r.w1, r.w2, r.w3, r.w4, r.w5};
  const unsigned int exp[6] = {want.w0, want.w1, want.w2, want.w3, want.w4, want.w5};
  for (int i = 0; i < 6; i++) {
    if (i < s.words)
      ASSERT_EQ(got[i], exp[i]) << s.name << " word " << i << " of " << u128_str(a) << "^2";
    else
      ASSERT_EQ(got[i], 0xdeadbeefu) << s.name << " wrote word " << i;
  }
}

TEST(Squares, ExactUpToTheirLimits) {
  const SquareCase squares[] = {
      {"square_96_192", square_96_192, 95, 6, 96},
      {"square_96_160", square_96_160, 80, 5, 96},
      {"square_96_128", square_96_128, 64, 4, 64},
  };
  std::mt19937_64 rng(105);
  for (const SquareCase &s : squares) {
    const u128 top = (static_cast<u128>(1) << s.exact_bits) - 1;
    for (u128 a : {top, top - 1, top >> 1, (top >> 1) + 1, static_cast<u128>(0), static_cast<u128>(1),
                   static_cast<u128>(0xffffffffu), (static_cast<u128>(1) << 64) - 1})
      square_against_gmp(s, a & top);
    // The bit length is drawn first and the value second, so short operands with empty upper words
    // come up as often as full ones.
    for (int i = 0; i < 200000; i++) square_against_gmp(s, rand96(rng, 1 + static_cast<int>(rng() % s.exact_bits)));
  }
}

// ------------------------------------------------------------- builders
u128 exact_f(unsigned int exp, u128 k) { return (2 * static_cast<u128>(exp) * k + 1) & kMask96; }

// Splits k into the two low words and puts a non-zero pattern in the third. The expected values
// use the 64-bit k alone, so a builder must not let w2 into its result.
int96 kstart(unsigned long long k) { return int96{static_cast<unsigned int>(k), static_cast<unsigned int>(k >> 32), 0xabcdefu}; }

TEST(Builders, CandidatesFromTableEntriesAndSieveBits) {
  struct Case {
    unsigned int exp;
    unsigned long long k_start;
    unsigned int offset;
  };
  // The fixed cases aim at carries: 2·(2^31 + 1) needs 33 bits, and k_start = 2^32 - 4620 with
  // offset 1 reaches k = 2^32 only by a carry out of the low word.
  std::vector<Case> cases = {
      {2147483649u, 1ull << 32, 0},         // exp = 2^31 + 1, k = 2^32
      {2147483649u, (1ull << 32) - 4620, 1},
      {4294967291u, (1ull << 63), 12345},
      {4294967291u, ~0ull - 4620ull * 1000, 999},
      {4294967295u, 0xffffffffull, 0xffffffffu},
      {50021u, 0, 0},
      {50021u, 0, 1},
      {0x80000000u, 0xffffffffffffull, 77},
  };
  std::mt19937_64 rng(106);
  for (int i = 0; i < 200000; i++) {
    unsigned int exp = static_cast<unsigned int>(rng());
    if (i % 3 == 0) exp |= 0x80000000u;
    // The varying shift spreads k_start over lengths from a few dozen bits up to 64, and the next
    // line puts every fifth one at 2^63 or above.
    unsigned long long ks = rng() >> (rng() % 40);
    if (i % 5 == 0) ks = (1ull << 63) + (rng() >> 2);
    unsigned int off = static_cast<unsigned int>(rng() >> (rng() % 32));
    // k itself must stay below 2^64. Where the offset would push it past that, k_start drops to 0,
    // and 4620·off alone is below 2^45.
    if (static_cast<u128>(ks) + 4620ull * off >= (static_cast<u128>(1) << 64)) ks = 0;
    cases.push_back({exp, ks, off});
  }
  for (const Case &c : cases) {
    const u128 k = static_cast<u128>(c.k_start) + 4620ull * c.offset;
    int96 f;
    create_FC96(&f, c.exp, kstart(c.k_start), c.offset);
    ASSERT_EQ(from96(f), exact_f(c.exp, k)) << "create_FC96 exp=" << c.exp << " k=" << u128_str(k);
    int96 fb;
    create_fbase96(&fb, kstart(c.k_start), c.exp, c.offset);
    ASSERT_EQ(from96(fb), exact_f(c.exp, k)) << "create_fbase96 exp=" << c.exp << " k=" << u128_str(k);
    // the mad builder from a base value at any delta of a block
    const unsigned int delta = c.offset & 0x7fff;
    int96 fm;
    create_FC96_mad(&fm, c.exp, fb, delta);
    // Raising k by 4620·delta raises 2·exp·k + 1 by exp·9240·delta, so the base value from
    // create_fbase96 is enough to reach any candidate of the block. Here delta is at most 32767,
    // and 9240·32767 = 302767080 still fits the 32-bit product.
    ASSERT_EQ(from96(fm), (exact_f(c.exp, k) + static_cast<u128>(c.exp) * (9240u * delta)) & kMask96)
        << "create_FC96_mad exp=" << c.exp << " delta=" << delta;
  }
}

TEST(Builders, MadCarriesIntoTheTopWord) {
  // The base value is 8·2^64 - 1, so adding anything from 1 to 2^64 carries into w2. The amount
  // added, about 1.3·10^18, is in that range, which is why the top word must go from 7 to exactly
  // 8.
  const int96 fbase = {0xffffffffu, 0xffffffffu, 7u};
  int96 f;
  create_FC96_mad(&f, 4294967291u, fbase, 32767u);
  const u128 want = from96(fbase) + static_cast<u128>(4294967291u) * (9240u * 32767u);
  EXPECT_EQ(from96(f), want);
  EXPECT_EQ(f.w2, 8u);
}

}  // namespace
