// The carry chains in both forms: the PTX that nvcc emits for the probe
// kernel, run by the executor, and the C++ twins on the host, on one table
// of cases; each chain against exact arithmetic, and the two forms against
// each other word for word (also outside a square's exact range, where they
// must still agree).
#include <gmp.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "kernels/tf_96bit_host.h"
#include "ptx_exec.h"
#include "tests/support/ptx_dir.h"

#include "chains_probe.inc.h"

namespace {

typedef unsigned __int128 u128;

const char *const kChains[CHAIN_COUNT] = {
    "sub_96",        "sub_4w",        "sub_3w",      "mul_96_32",   "mul_64_32",      "mul_128_32",      "square_96_192",
    "square_96_160", "square_96_128", "make_k",      "create_FC96", "create_fbase96", "create_FC96_mad", "tq_shl"};
// the words each chain produces
const unsigned int kWords[CHAIN_COUNT] = {3, 4, 3, 4, 3, 4, 6, 5, 4, 2, 3, 3, 3, 1};

const unsigned int kBlocks = 4, kThreads = 256, kCases = kBlocks * kThreads;
const unsigned int kRounds = 3;

// Words on the edges of the carries, random words and words with their
// high half set.
const std::vector<unsigned int> &cases() {
  static std::vector<unsigned int> in;
  if (!in.empty()) return in;
  static const unsigned int edges[] = {0u, 1u, 2u, 0x7fffffffu, 0x80000000u, 0x80000001u, 0xfffffffeu, 0xffffffffu};
  std::mt19937_64 rng(20270102);
  in.resize(static_cast<size_t>(kCases) * CHAINS_IN);
  for (size_t i = 0; i < in.size(); i++) {
    const unsigned int r = static_cast<unsigned int>(rng());
    const size_t c = i / CHAINS_IN;
    in[i] = (c % 3 == 0) ? edges[r % 8] : (c % 3 == 1) ? r : (r | 0xffff0000u);
  }
  return in;
}

u128 words(const unsigned int *w, int n) {
  u128 v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 32) | w[i];
  return v;
}
u128 low_bits(u128 v, int bits) { return bits >= 128 ? v : v & ((static_cast<u128>(1) << bits) - 1); }

// One round of chain c by exact arithmetic, into r as the probe lays it
// out; false where the chain is not exact for these words (a square out of
// its range).
bool exact_round(unsigned int c, const unsigned int *a_words, const unsigned int *w, unsigned int *r) {
  const u128 a = words(a_words, 3), b = words(w + 3, 3), a64 = words(a_words, 2);
  const unsigned int m = w[6], e = w[7];
  const u128 k = low_bits(a64 + static_cast<u128>(4620u) * m, 64);
  u128 v = 0;
  switch (c) {
    case 0: v = low_bits(a - b, 96); break;
    case 1: v = (a | (static_cast<u128>(m) << 96)) - (b | (static_cast<u128>(e) << 96)); break;
    case 2: v = low_bits(a - b, 96); break;
    case 3: v = static_cast<u128>(m) * a; break;
    case 4: v = static_cast<u128>(m) * a64; break;
    case 5: v = (a | (static_cast<u128>(w[3]) << 96)) * m; break;
    case 6:
    case 7: {  // a² in 192 bits, exact below 2^95; square_96_160 keeps the low 160 bits
      mpz_t s;
      mpz_init(s);
      mpz_import(s, 3, -1, sizeof(unsigned int), 0, 0, a_words);
      mpz_mul(s, s, s);
      unsigned int sq[6] = {0, 0, 0, 0, 0, 0};
      size_t n = 0;
      mpz_export(sq, &n, -1, sizeof(unsigned int), 0, 0, s);
      mpz_clear(s);
      for (unsigned int j = 0; j < kWords[c]; j++) r[j] = sq[j];
      return a_words[2] < 0x80000000u;
    }
    case 8: v = a64 * a64; break;
    case 9: v = k; break;
    case 10:
    case 11: v = low_bits(2 * static_cast<u128>(e) * k + 1, 96); break;
    case 12: v = low_bits(a + static_cast<u128>(e) * static_cast<unsigned int>(9240u * m), 96); break;
    default: v = (m & 63u) >= 32 ? 0 : static_cast<unsigned int>(a_words[0] << (m & 63u)); break;
  }
  for (unsigned int j = 0; j < kWords[c]; j++) r[j] = static_cast<unsigned int>(v >> (32 * j));
  return true;
}

// The exact result words of every chain of one case after kRounds rounds,
// and which chains were exact in every round.
void reference(const unsigned int *in, unsigned int *ref, bool *exact) {
  for (unsigned int c = 0; c < CHAIN_COUNT; c++) {
    const unsigned int *w = in + CHAIN_WORDS * c;
    unsigned int *r = ref + CHAIN_RESULT * c;
    unsigned int a[3] = {w[0], w[1], w[2]};
    r[0] = w[0], r[1] = w[1], r[2] = w[2], r[3] = r[4] = r[5] = 0;
    exact[c] = true;
    for (unsigned int i = 0; i < kRounds; i++) {
      exact[c] = exact_round(c, a, w, r) && exact[c];
      a[0] = r[0], a[1] = r[1], a[2] = r[2] & CHAIN_FEEDBACK_W2;
    }
  }
}

// Every case through the probe kernel's PTX.
const std::vector<unsigned int> &ptx_out() {
  static std::vector<unsigned int> out;
  if (!out.empty()) return out;
  const std::vector<unsigned int> &in = cases();
  std::vector<unsigned int> run(static_cast<size_t>(kCases) * CHAINS_OUT, 0xdeadbeefu);
  auto module = ptx::Module::load(ptx_dir() + "/chains_probe.ptx");
  ptx::LaunchConfig config;
  config.grid.x = kBlocks;
  config.block.x = kThreads;
  ptx::Params params;
  params.add(in.data()).add(run.data()).add(kCases).add(kRounds);
  module->launch(module->entry("chains_probe"), config, params,
                 {{const_cast<unsigned int *>(in.data()), in.size() * sizeof(unsigned int)},
                  {run.data(), run.size() * sizeof(unsigned int)}});
  out.swap(run);
  return out;
}

// Every case through the C++ twins.
const std::vector<unsigned int> &twin_out() {
  static std::vector<unsigned int> out;
  if (!out.empty()) return out;
  out.assign(static_cast<size_t>(kCases) * CHAINS_OUT, 0xdeadbeefu);
  for (unsigned int i = 0; i < kCases; i++)
    chains_probe_case(&cases()[static_cast<size_t>(i) * CHAINS_IN], &out[static_cast<size_t>(i) * CHAINS_OUT],
                      kRounds);
  return out;
}

// The words chain c of a case reads.
std::string case_text(const unsigned int *in, unsigned int c) {
  const unsigned int *w = in + CHAIN_WORDS * c;
  char buf[160];
  snprintf(buf, sizeof buf, "a=%08x:%08x:%08x b=%08x:%08x:%08x m=%08x e=%08x", w[2], w[1], w[0], w[5], w[4], w[3],
           w[6], w[7]);
  return buf;
}

// Counts, per chain, the cases whose words differ between `got` and `want`
// (exact arithmetic when `want` is empty, and then only where it is exact),
// and names the first.
void expect_same(const char *what, const std::vector<unsigned int> &got, const std::vector<unsigned int> &want) {
  std::vector<unsigned int> ref(CHAINS_OUT);
  bool exact[CHAIN_COUNT];
  for (unsigned int c = 0; c < CHAIN_COUNT; c++) {
    size_t bad = 0, compared = 0;
    std::string first;
    for (size_t i = 0; i < kCases; i++) {
      const unsigned int *in = &cases()[i * CHAINS_IN];
      reference(in, ref.data(), exact);
      if (want.empty() && !exact[c]) continue;
      compared++;
      const unsigned int *g = &got[i * CHAINS_OUT + CHAIN_RESULT * c];
      const unsigned int *w = want.empty() ? &ref[CHAIN_RESULT * c] : &want[i * CHAINS_OUT + CHAIN_RESULT * c];
      bool same = true;
      for (unsigned int j = 0; j < kWords[c]; j++) same = same && g[j] == w[j];
      if (same || bad++ > 0) continue;
      char buf[64];
      first = case_text(in, c) + ":";
      for (unsigned int j = kWords[c]; j-- > 0;) snprintf(buf, sizeof buf, " %08x/%08x", g[j], w[j]), first += buf;
    }
    EXPECT_GT(compared, kCases / 8) << kChains[c] << ": too few cases in range";
    EXPECT_EQ(bad, 0u) << what << ": " << kChains[c] << " differs in " << bad << " of " << compared
                       << " cases; the first: " << first << " (got/expected, high word first)";
  }
}

TEST(Chains, TwinsAgainstExactArithmetic) { expect_same("C++ twin", twin_out(), {}); }

TEST(Chains, PtxAgainstExactArithmetic) { expect_same("PTX", ptx_out(), {}); }

TEST(Chains, PtxAndTwinsAgreeOnEveryCase) { expect_same("PTX against twin", ptx_out(), twin_out()); }

}  // namespace
