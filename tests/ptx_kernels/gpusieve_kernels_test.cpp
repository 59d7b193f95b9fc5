// The three GPU sieve kernels of the cuda build's PTX against the CPU
// device's scalar path: the inverses (CalcModularInverses), the start bits
// (CalcBitToClear) and the sieve bits (SegSieve), each from the same tables
// on both sides, every word compared, and both against exact references.
// Each kernel gets inputs made by the references, not by the kernel before
// it, so that a fault shows in the kernel that has it.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "ptx_support.h"
#include "tests/sieve/gs_support.h"

namespace {

const int kPairs = GS_ROWINFO_PAIRS;

unsigned long long inverse_mod(unsigned long long a, unsigned long long p) { return powmod(a % p, p - 2, p); }

// The smallest prime above n.
unsigned next_prime(unsigned n) {
  for (unsigned c = n + 1;; c++) {
    bool prime = c > 1;
    for (unsigned d = 2; prime && (unsigned long long)d * d <= c; d++) prime = c % d != 0;
    if (prime) return c;
  }
}

// The k below the product of `primes` (less than 2^64) whose candidate
// 2·exp·k + 1 every one of them divides: bit 0 of the chunk is theirs.
unsigned long long divisible_start(unsigned exp, const std::vector<unsigned> &primes) {
  u128 k = 0, m = 1;
  for (unsigned p : primes) {
    // k ≡ -(2·exp)^-1 (mod p), combined with the residues so far
    const unsigned long long r = (p - inverse_mod(2ull * exp, p)) % p, now = (unsigned long long)(k % p);
    const unsigned long long t = (r + p - now) % p * inverse_mod((unsigned long long)(m % p), p) % p;
    k += m * t;
    m *= p;
  }
  EXPECT_LT(m, (u128)1 << 64);
  for (unsigned p : primes) EXPECT_EQ(((u128)2 * exp * k + 1) % p, 0u);
  return (unsigned long long)k;
}

int96 k96(unsigned long long k) { return int96{(unsigned)k, (unsigned)(k >> 32), 0xdeadbeefu}; }  // w2 is not read

// The tables of `rows` rows, their layout one the segment sieve walks.
struct Tables : gs_tables {
  explicit Tables(unsigned rows) : gs_tables(rows) { EXPECT_TRUE(gpusieve_rows_accepted(rows)) << rows; }
  // The exponent's inverses of the sieving primes, exactly.
  void set_inverses(unsigned exp) {
    for (int i = primesNotSieved; i < v; i++)
      rowinfo[kPairs + 2 * i + 1] = (int)inverse_mod(2ull * CLASS_COUNT * exp % primes[i], primes[i]);
  }
  // The first bits of the chunk that starts at k, exactly.
  std::vector<unsigned> chunk_first_bits(unsigned exp, unsigned long long k) const {
    std::vector<unsigned> first(v, 0);
    for (int i = primesNotSieved; i < v; i++) first[i] = reference_first_bit(exp, k, primes[i]);
    return first;
  }
};

std::string rows_name(unsigned rows) { return std::to_string(rows) + " rows"; }

using GpuSieveKernels = PtxVsScalar;

// ------------------------------------------------------------ inverses
// The inverse of 2·CLASS_COUNT·exp modulo every sieving prime, for
// exponents from the smallest the tables allow to the largest 32-bit prime,
// up to the largest GPUSievePrimes.
TEST_F(GpuSieveKernels, CalcModularInverses) {
  const struct {
    unsigned rows, exp;  // exp 0: the smallest prime above the largest sieving prime
  } cases[] = {{0, 50021u}, {4, 4294967291u}, {30, 2147483647u}, {322, 0}, {322, 3321928619u}, {4202, 0}};
  for (const auto &c : cases) {
    Tables tab(c.rows);
    const unsigned exp = c.exp != 0 ? c.exp : next_prime(tab.primes.back());
    SCOPED_TRACE(rows_name(c.rows) + ", exp " + std::to_string(exp));
    // a mark where the inverses go
    for (int i = 0; i < tab.v; i++) tab.rowinfo[kPairs + 2 * i + 1] = 0x3c3c3c3c;
    const std::vector<int> before = tab.rowinfo;

    std::vector<int> ptx_rowinfo = before;
    run_ptx("gpusieve", "CalcModularInverses", tab.n + 1, threadsPerBlock, 0,
            ptx::Params().add(exp).add(ptx_rowinfo.data()), {buffer_of(ptx_rowinfo)});

    DeviceCopy<int> d_rowinfo(before);
    TQ_LAUNCH(CalcModularInverses, tab.n + 1, threadsPerBlock, 0, 0, exp, d_rowinfo.p);
    ASSERT_TRUE(device_done());
    const std::vector<int> cpu_rowinfo = d_rowinfo.back();

    EXPECT_TRUE(same_words("CalcModularInverses", "rowinfo", as_words(ptx_rowinfo), as_words(cpu_rowinfo)));
    tab.set_inverses(exp);
    for (int i = 0; i < primesNotSieved; i++) tab.rowinfo[kPairs + 2 * i + 1] = 0x3c3c3c3c;
    EXPECT_EQ(cpu_rowinfo, tab.rowinfo) << "the scalar path's rowinfo against exact inverses";
    EXPECT_EQ(ptx_rowinfo, tab.rowinfo) << "the PTX's rowinfo against exact inverses";
  }
}

// ------------------------------------------------------------ start bits
// The chunks: k = 0, k near 2^64, and chunks whose first candidate many
// primes divide (the special primes, or primes of rows of every kind),
// where each of them has to give bit 0.
struct Chunk {
  unsigned rows, exp;  // exp 0: the smallest prime above the largest sieving prime
  enum { K, SPECIALS, ROWS } kind;
  unsigned long long k;
};
const Chunk kChunks[] = {
    {0, 50021u, Chunk::K, 0},
    {4, 4294967291u, Chunk::K, 0xfedcba9876543210ull},
    {30, 2147483647u, Chunk::SPECIALS, 0},
    {53, 3321928619u, Chunk::K, 0xffffffffffffffffull},
    {322, 0, Chunk::ROWS, 0},
    {322, 4294967291u, Chunk::SPECIALS, 0},
    {4202, 0, Chunk::ROWS, 0},
};

struct ChunkStart {
  unsigned exp;
  unsigned long long k;
  std::vector<unsigned> divisors;  // the primes that divide the first candidate
};

ChunkStart chunk_start(const Chunk &c, const Tables &tab) {
  ChunkStart s{c.exp != 0 ? c.exp : next_prime(tab.primes.back()), c.k, {}};
  if (c.kind == Chunk::SPECIALS) {
    // 13 … 59, a product below 2^64
    for (int i = primesNotSieved; tab.primes[i] <= 59; i++) s.divisors.push_back(tab.primes[i]);
  } else if (c.kind == Chunk::ROWS) {
    // first primes of row 0, the crossover row, the leaders of groups 2 and 3
    for (int i : {GS_FIRST_PLAIN, GS_FIRST_PLAIN + 256 * sieving64KCrossover, 12342, 81206})
      s.divisors.push_back(tab.primes[i]);
  }
  if (!s.divisors.empty()) s.k = divisible_start(s.exp, s.divisors);
  return s;
}

TEST_F(GpuSieveKernels, CalcBitToClear) {
  std::mt19937_64 rng(9240);
  for (const Chunk &c : kChunks) {
    Tables tab(c.rows);
    const ChunkStart s = chunk_start(c, tab);
    SCOPED_TRACE(rows_name(c.rows) + ", exp " + std::to_string(s.exp) + ", k " + std::to_string(s.k));
    tab.set_inverses(s.exp);
    // stale first bits, to be replaced, and marks in the unused slots
    std::vector<unsigned> stale(tab.v, 0);
    for (int i = primesNotSieved; i < tab.v; i++) stale[i] = (unsigned)(rng() % tab.primes[i]);
    tab.set_first_bits(stale);
    unsigned short *slot = reinterpret_cast<unsigned short *>(tab.pinfo.data());
    for (int i = 0; i < 512; i++)
      if (i < primesNotSieved || i >= GS_FIRST_PLAIN) slot[i] = (unsigned short)(0xa000 + i);
    const std::vector<unsigned char> pinfo = tab.pinfo;
    const std::vector<int> rowinfo = tab.rowinfo;

    std::vector<unsigned char> ptx_pinfo = pinfo;
    std::vector<int> ptx_rowinfo = rowinfo;
    run_ptx("gpusieve", "CalcBitToClear", tab.n + 1, threadsPerBlock, 0,
            ptx::Params().add(s.exp).add(k96(s.k)).add(ptx_rowinfo.data()).add(ptx_pinfo.data()),
            {buffer_of(ptx_rowinfo), buffer_of(ptx_pinfo)});

    DeviceCopy<unsigned char> d_pinfo(pinfo);
    DeviceCopy<int> d_rowinfo(rowinfo);
    TQ_LAUNCH(CalcBitToClear, tab.n + 1, threadsPerBlock, 0, 0, s.exp, k96(s.k), d_rowinfo.p, d_pinfo.p);
    ASSERT_TRUE(device_done());
    const std::vector<unsigned char> cpu_pinfo = d_pinfo.back();

    EXPECT_TRUE(same_words("CalcBitToClear", "pinfo", as_words(ptx_pinfo), as_words(cpu_pinfo)));
    EXPECT_TRUE(same_words("CalcBitToClear", "rowinfo", as_words(ptx_rowinfo), as_words(d_rowinfo.back())));
    // the exact start bits in place of the stale ones, all else as it was
    tab.set_first_bits(tab.chunk_first_bits(s.exp, s.k));
    EXPECT_TRUE(cpu_pinfo == tab.pinfo) << "the scalar path's start bits against exact arithmetic";
    EXPECT_TRUE(ptx_pinfo == tab.pinfo) << "the PTX's start bits against exact arithmetic";
    EXPECT_TRUE(ptx_rowinfo == rowinfo);
    for (unsigned p : s.divisors) {
      const size_t i = std::find(tab.primes.begin(), tab.primes.end(), p) - tab.primes.begin();
      EXPECT_EQ(tab.first_bits()[i], 0u) << "prime " << p;
    }
  }
}

// ------------------------------------------------------------ sieve bits
// First bits that put a first mark on bit 0, on the last bit of the first
// block or the chunk, on the first bit of the second block, at p - 1 or
// anywhere, one of them at random for each prime.
std::vector<unsigned> edge_first_bits(const Tables &tab, unsigned blocks, std::mt19937_64 &rng) {
  std::vector<unsigned> first(tab.v, 0);
  for (int i = primesNotSieved; i < tab.v; i++) {
    const unsigned long long p = tab.primes[i];
    const unsigned long long marks[] = {0, block_size - 1, block_size, (unsigned long long)block_size * blocks - 1,
                                        p - 1, rng() % p};
    first[i] = (unsigned)(marks[rng() % 6] % p);
  }
  return first;
}

// Two or three blocks of a chunk (the blocks are independent; the first
// ones stand for all), for row layouts that reach each kind of row: the
// special primes alone, row 0, the plain rows, the crossover row and the
// three groups, up to the largest GPUSievePrimes; start bits of chunks, and
// chosen edges.
TEST_F(GpuSieveKernels, SegSieve) {
  std::mt19937_64 rng(65536);
  const struct {
    unsigned rows, blocks;
    int chunk;  // index into kChunks for the start bits, -1: chosen edges
  } cases[] = {{0, 2, 0},    {1, 2, -1},   {4, 2, 1},    {27, 2, -1},   {30, 2, 2},
               {53, 2, 3},   {322, 2, -1}, {322, 3, 4},  {322, 2, 5},   {4202, 2, 6}};
  for (const auto &c : cases) {
    Tables tab(c.rows);
    std::vector<unsigned> first;
    std::string what = rows_name(c.rows) + ", " + std::to_string(c.blocks) + " blocks, ";
    if (c.chunk >= 0) {
      Chunk ch = kChunks[c.chunk];
      ch.rows = c.rows;
      const ChunkStart s = chunk_start(ch, tab);
      first = tab.chunk_first_bits(s.exp, s.k);
      what += "the chunk of exp " + std::to_string(s.exp) + " at k " + std::to_string(s.k);
    } else {
      first = edge_first_bits(tab, c.blocks, rng);
      what += "first marks at block edges";
    }
    SCOPED_TRACE(what);
    tab.set_first_bits(first);
    const unsigned words = c.blocks * GS_BLOCK_WORDS;
    const std::vector<unsigned> bits(words, 0x5a5a5a5au);

    std::vector<unsigned> ptx_bits = bits;
    std::vector<unsigned char> ptx_pinfo = tab.pinfo;
    run_ptx("gpusieve", "SegSieve", c.blocks, threadsPerBlock, 0,
            ptx::Params().add(ptx_bits.data()).add(ptx_pinfo.data()).add(tab.n),
            {buffer_of(ptx_bits), buffer_of(ptx_pinfo)});

    DeviceCopy<unsigned> d_bits(bits);
    DeviceCopy<unsigned char> d_pinfo(tab.pinfo);
    TQ_LAUNCH_SYNC(SegSieve, c.blocks, threadsPerBlock, 0, 0, (unsigned char *)d_bits.p, d_pinfo.p, tab.n);
    ASSERT_TRUE(device_done());
    const std::vector<unsigned> cpu_bits = d_bits.back();

    EXPECT_TRUE(same_words("SegSieve", "sieve bits", ptx_bits, cpu_bits));
    const std::vector<unsigned> want = reference_sieve(tab.primes, first, c.blocks * block_size);
    EXPECT_TRUE(cpu_bits == want) << "the scalar path's sieve bits against an exact sieve";
    EXPECT_TRUE(ptx_bits == want) << "the PTX's sieve bits against an exact sieve";
    EXPECT_TRUE(ptx_pinfo == tab.pinfo);
  }
}

}  // namespace
