// k bounds, the class filter, table compatibility and the kernel choice.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <climits>
#include <vector>

#include "engine/arith.h"
#include "engine/classes.h"
#include "engine/residue_table.h"
#include "engine_support.h"
#include "kernels/tf_class_cpusieve.h"
#include "kernels/tf_class_gpusieve.h"

namespace {

// floor((2^(bits-1) - 1) / exp), or 1 where that is 0 or needs more than 64 bits
unsigned long long k_bound_ref(unsigned int exp, int bits)
{
  // Any level outside 1..96 answers 1 before the shift below, which would be undefined for a level
  // of 0 or less.
  if (bits > 96 || bits < 1) return 1;
  unsigned __int128 top = ((unsigned __int128)1 << (bits - 1)) - 1;
  // The division is done in 128 bits because the numerator reaches 2^95 - 1. With exponent 3 at
  // level 96 the quotient is still above 2^64, so the next line turns it into 1 instead of cutting
  // it to its low half.
  unsigned __int128 q = top / exp;
  if (q == 0 || (q >> 64) != 0) return 1;
  return (unsigned long long)q;
}

// Owns a record with a built residue table. The table has to be released before the record,
// because free_remainder_table works on the record itself.
struct table_owner {
  mystuff_t *m;
  table_owner() : m(new mystuff_t()) { build_remainder_table(m); }
  ~table_owner()
  {
    free_remainder_table(m);
    delete m;
  }
};

// The table is built on the first call and shared by every later one until the program exits. The
// pointer is const so that one test cannot change what the next one reads.
const mystuff_t *tables()
{
  static table_owner owner;
  return owner.m;
}

// The base must lie in 2..1000 by magnitude. For others remainder_table_index gives -1, and the
// address would fall in front of the array.
const remainder_entry_t *entry_of(int b) { return &tables()->remainder_table[remainder_table_index(b)]; }

}  // namespace

TEST(CalculateK, MatchesExactArithmetic)
{
  // The values lie on both sides of 2^31 and run up to 2^32 - 5, so a signed 32-bit step in the
  // calculation would show up as a mismatch.
  const unsigned int exps[] = {50021, 422057, 1000003, 2147483647u, 2147483659u, 4294967291u};
  // The levels surround the places where the arithmetic changes: one machine word at 64, and the
  // upper limit of 96 with a level on each side of it.
  const int bits[] = {1, 2, 33, 63, 64, 65, 66, 95, 96, 97};
  for (unsigned int exp : exps)
    for (int b : bits) EXPECT_EQ(calculate_k(exp, b), k_bound_ref(exp, b)) << exp << " bits " << b;
}

TEST(CalculateK, EdgeValues)
{
  EXPECT_EQ(calculate_k(422057, 1), 1u);
  EXPECT_EQ(calculate_k(422057, 19), 1u);  // 2^18 - 1 < exp: quotient 0
  // (2^95 - 1) / 3 is far above 2^64 - 1, so the answer is the fallback 1 and not a truncated
  // quotient.
  EXPECT_EQ(calculate_k(3, 96), 1u);      // does not fit 64 bits
  EXPECT_EQ(calculate_k(4294967291u, 97), 1u);
  // At level 65 the numerator 2^64 - 1 is the largest that still fits 64 bits.
  EXPECT_EQ(calculate_k(422057, 65), 0xFFFFFFFFFFFFFFFFULL / 422057);
  // never decreasing with the bit level, as the stage split relies on
  // (where the quotient fits 64 bits, as for every validated assignment)
  for (unsigned int exp : {50021u, 4294967291u}) {
    unsigned long long prev = 0;
    // The guard stops before the quotient outgrows 64 bits, where the fallback 1 would look like a
    // decrease. For 50021 that happens after level 80; for 4294967291 the limit of 95 ends the
    // loop first.
    for (int b = 1; b <= 95 && (((unsigned __int128)1 << (b - 1)) / exp >> 64) == 0; b++) {
      unsigned long long k = calculate_k(exp, b);
      EXPECT_GE(k, prev) << exp << " bits " << b;
      prev = k;
    }
  }
}

// Each of the primes 3, 5, 7 and 11 rules out one residue of k, which leaves 2 * 4 * 6 * 10 = 480
// of 1155 residues and so 1920 of 4620 classes. A table entry for one of these bases admits half
// of the rest, 960. This holds because none of the exponents shares a factor with 1155.
TEST(ClassNeeded, CountsWithAndWithoutTable)
{
  const struct {
    int base;  // 0: no table
    int count;
  } cases[] = {{0, 1920}, {2, 960}, {10, 960}, {-2, 960}, {-10, 960}, {1000, 960}};
  const unsigned int exps[] = {50021, 422057, 4294967291u};
  // The last start is not a multiple of 4620. Any 4620 consecutive k hold each class once, so the
  // counts must not depend on where the run begins.
  const unsigned long long starts[] = {0, 4620ULL * 1234567, 123456789012345ULL};
  for (const auto &c : cases) {
    const remainder_entry_t *e = c.base == 0 ? nullptr : entry_of(c.base);
    for (unsigned int exp : exps) {
      for (unsigned long long k0 : starts) {
        int count = 0, ref = 0;
        for (unsigned long long i = 0; i < CLASS_COUNT; i++) {
          int got = class_needed(exp, k0 + i, e);
          count += got;
          ref += needed_ref(exp, k0 + i, e);
          // Comparing k by k comes before comparing totals, since two filters could drop different
          // classes and still agree on the count.
          ASSERT_EQ(got == 1, needed_ref(exp, k0 + i, e)) << c.base << " " << exp << " " << (k0 + i);
        }
        EXPECT_EQ(count, c.count) << c.base << " " << exp;
        EXPECT_EQ(ref, c.count);
        // The counting function must give the same total as the class by class loop above, for the
        // same start and the same entry.
        EXPECT_EQ(count_needed_classes(exp, k0, e), c.count);
      }
    }
  }
}

TEST(ClassNeeded, AgreesWithReferenceForEveryCompatibleBase)
{
  for (int a = 2; a <= 1000; a++) {
    for (int b : {a, -a}) {
      const remainder_entry_t *e = entry_of(b);
      // Going from k to k + 4620 adds 9240 * exp to f. When the modulus does not divide 9240 this
      // changes f mod M, so a class has no single answer and the base is left out.
      if (!both_tests_possible(e->modulus)) continue;
      // A step of 7 samples 660 of the 4620 classes, which keeps the loop short over nearly two
      // thousand bases.
      for (unsigned long long k = 4620ULL * 77; k < 4620ULL * 77 + CLASS_COUNT; k += 7)
        ASSERT_EQ(class_needed(422057, k, e) == 1, needed_ref(422057, k, e)) << b << " " << k;
    }
  }
}

// An entry lacking either its modulus or its mask must filter by the small primes alone, giving
// the same 1920 classes as a null entry. The first entry has a mask but modulus 0, the second a
// modulus but no mask.
TEST(ClassNeeded, EmptyEntryActsAsNoTable)
{
  unsigned int word = 0;
  remainder_entry_t zero_modulus = {0, &word};
  remainder_entry_t no_mask = {8, nullptr};
  EXPECT_EQ(count_needed_classes(422057, 0, &zero_modulus), 1920);
  EXPECT_EQ(count_needed_classes(422057, 0, &no_mask), 1920);
}

// A modulus near 2^32 needs a 65-bit product; the mask (512 MiB of address
// space) is mapped lazily so only the touched page costs memory.
TEST(ClassNeeded, HugeModulusDoesNotOverflow)
{
  const unsigned int M = 4294967291u;
  // The cast comes before the addition because M + 31 wraps to 26 in 32 bits, which would give a
  // mask of zero words. In size_t it gives 134217728 words of 4 bytes.
  const size_t bytes = ((size_t)M + 31) / 32 * 4;
  // Anonymous pages read as zero, so the mask starts with no residue admitted and the first
  // expectation below can be 0 without clearing anything.
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  unsigned int *mask = (unsigned int *)p;
  remainder_entry_t e = {M, mask};
  const unsigned int exp = 4294967279u;
  // a k whose f avoids 3, 5, 7, 11 and whose product overflows 64 bits
  unsigned long long k = 4294967000ULL;
  while (!needed_ref(exp, k, nullptr)) k++;
  // The same formula is worked out in 128 and in 64 bits. The product is close to 2^65, so the
  // 64-bit one loses its top bit. The results have to differ, or the test could not tell the two
  // calculations apart.
  unsigned __int128 exact = ((unsigned __int128)(exp % M) * 2 * (k % M) + 1) % M;
  unsigned long long wrapped = ((unsigned long long)(exp % M) * 2 * (k % M) + 1) % M;
  ASSERT_NE((unsigned long long)exact, wrapped);
  unsigned int r = (unsigned int)exact;
  EXPECT_EQ(class_needed(exp, k, &e), 0);
  // Three states are tried: no bit set, the exact residue's bit set, then the wrapped residue's
  // bit alone. Only the second may admit k; a filter that overflowed would admit the third
  // instead.
  mask[r / 32] |= 1u << (r % 32);
  EXPECT_EQ(class_needed(exp, k, &e), 1);
  mask[r / 32] = 0;
  mask[wrapped / 32] |= 1u << (wrapped % 32);
  EXPECT_EQ(class_needed(exp, k, &e), 0);
  munmap(p, bytes);
}

// Compatible means that the modulus divides 9240 = 8 * 3 * 5 * 7 * 11, twice the class count
// because f = 2kp + 1. So 16 fails for one factor 2 too many, 9 for its second 3, and 13, 68 = 4 *
// 17 and 3992 = 8 * 499 for a foreign prime. Modulus 0 is not compatible either.
TEST(Compatibility, ModuliDividing9240)
{
  const struct {
    unsigned int modulus;
    int ok;
  } cases[] = {{8, 1},  {12, 1},  {40, 1},   {5, 1},   {9240, 1}, {1320, 1}, {660, 1}, {9, 0},
               {16, 0}, {13, 0},  {68, 0},   {3992, 0}, {0, 0},   {4294967295u, 0}, {4294967291u, 0}};
  for (const auto &c : cases) EXPECT_EQ(both_tests_possible(c.modulus), c.ok) << c.modulus;
  EXPECT_EQ(gcd(0, 4620), 4620u);
  EXPECT_EQ(gcd(40, 4620), 20u);
  // 40 * 4620 / 20 = 9240, using the gcd checked just above.
  EXPECT_EQ(lcm(40, 4620), 9240u);
  // The two numbers share no factor, so the result is the full product, which needs more than 32
  // bits.
  EXPECT_EQ(lcm(4294967291u, 4620), 4294967291ULL * 4620);
}

// With a last argument of 0 the lookup returns an entry for every base in the table; with 1 it
// also requires a compatible modulus. Hence 13 and 998 are found only with 0. Bases outside the
// table give null both ways, including INT_MIN, whose negation does not fit an int.
TEST(Compatibility, EntryLookup)
{
  const struct {
    int base;
    bool any;
    bool compatible;
  } cases[] = {{10, true, true},   {-10, true, true},  {13, true, false},   {998, true, false},
               {1000, true, true}, {1001, false, false}, {-1001, false, false}, {INT_MAX, false, false},
               {INT_MIN, false, false}};
  for (const auto &c : cases) {
    EXPECT_EQ(remainder_entry_for_base(tables(), c.base, 0) != nullptr, c.any) << c.base;
    EXPECT_EQ(remainder_entry_for_base(tables(), c.base, 1) != nullptr, c.compatible) << c.base;
  }
}

// Automatic choice takes the narrowest kernel that covers the stage, with upper limits of 64, 75
// and 95 bits, so the rows sit on both sides of each limit. The GPU sieve variant is taken when
// that sieve is on and the exponent is at least the minimum; otherwise the choice falls back to
// the CPU sieve. At 96 bits nothing fits.
TEST(KernelChoice, Table)
{
  const struct {
    int sieve_on_gpu;
    unsigned int exp;  // gpu_sieve_min_exp is 100000
    int stage_bit_max;
    int chosen;
  } cases[] = {
      {0, 422057, 60, KERNEL_64BIT_MUL32},    {0, 422057, 64, KERNEL_64BIT_MUL32},
      {0, 422057, 65, KERNEL_75BIT_MUL32},    {0, 422057, 75, KERNEL_75BIT_MUL32},
      {0, 422057, 76, KERNEL_95BIT_MUL32},    {0, 422057, 95, KERNEL_95BIT_MUL32},
      {0, 422057, 96, KERNEL_UNKNOWN},
      {1, 422057, 60, KERNEL_64BIT_MUL32_GS}, {1, 422057, 64, KERNEL_64BIT_MUL32_GS},
      {1, 422057, 65, KERNEL_75BIT_MUL32_GS}, {1, 422057, 75, KERNEL_75BIT_MUL32_GS},
      {1, 422057, 76, KERNEL_95BIT_MUL32_GS}, {1, 422057, 95, KERNEL_95BIT_MUL32_GS},
      {1, 422057, 96, KERNEL_UNKNOWN},
      {1, 100000, 60, KERNEL_64BIT_MUL32_GS},  // at the minimum
      {1, 99991, 60, KERNEL_64BIT_MUL32},     // below it
      {1, 99991, 65, KERNEL_75BIT_MUL32},     {1, 99991, 95, KERNEL_95BIT_MUL32},
  };
  mystuff_t *m = new mystuff_t();
  m->gpu_sieve_min_exp = 100000;
  for (const auto &c : cases) {
    m->sieve_on_gpu = c.sieve_on_gpu;
    m->exp = c.exp;
    m->stage_bit_max = c.stage_bit_max;
    // One record is reused for every row, so all three fields are set anew before each call. The
    // check after this one passes an explicit id, which must come back unchanged even in the
    // 96-bit rows, where automatic choice finds nothing.
    EXPECT_EQ(select_kernel(KERNEL_AUTO, m), c.chosen)
        << c.sieve_on_gpu << " " << c.exp << " " << c.stage_bit_max;
    // a given id is taken as it is
    EXPECT_EQ(select_kernel(KERNEL_95BIT_MUL32, m), KERNEL_95BIT_MUL32);
  }
  delete m;
}

// The kernels are given by number here: 1 to 3 need only enough width, while 4 to 6 also need the
// GPU sieve switched on and an exponent not below the minimum. Ids 0, 7 and -1 name no kernel and
// are never possible.
TEST(KernelChoice, Eligibility)
{
  mystuff_t *m = new mystuff_t();
  m->gpu_sieve_min_exp = 100000;
  const struct {
    int kernel, sieve_on_gpu;
    unsigned int exp;
    int stage_bit_max, possible;
  } cases[] = {
      {1, 0, 422057, 64, 1}, {1, 0, 422057, 65, 0}, {2, 0, 422057, 60, 1}, {2, 0, 422057, 76, 0},
      {3, 0, 422057, 95, 1}, {3, 0, 422057, 96, 0}, {4, 0, 422057, 60, 0}, {4, 1, 422057, 60, 1},
      {4, 1, 99991, 60, 0},  {5, 1, 422057, 75, 1}, {5, 1, 422057, 76, 0}, {6, 1, 422057, 95, 1},
      {6, 1, 422057, 96, 0}, {0, 1, 422057, 60, 0}, {7, 1, 422057, 60, 0}, {-1, 1, 422057, 60, 0},
  };
  for (const auto &c : cases) {
    m->sieve_on_gpu = c.sieve_on_gpu;
    m->exp = c.exp;
    m->stage_bit_max = c.stage_bit_max;
    EXPECT_EQ(kernel_possible(c.kernel, m), c.possible) << c.kernel << " " << c.stage_bit_max;
  }
  delete m;
}

// The descriptor of each id and its launcher; the names are checked below,
// the widths and sieves by the eligibility above.
TEST(KernelChoice, DescriptorsAndTheirLaunchers)
{
  const struct {
    int id;
    tf_class_launcher_t launcher;
  } cases[] = {{KERNEL_64BIT_MUL32, tf_class_64},       {KERNEL_75BIT_MUL32, tf_class_75},
               {KERNEL_95BIT_MUL32, tf_class_95},       {KERNEL_64BIT_MUL32_GS, tf_class_64_gs},
               {KERNEL_75BIT_MUL32_GS, tf_class_75_gs}, {KERNEL_95BIT_MUL32_GS, tf_class_95_gs}};
  for (const auto &c : cases) {
    const kernel_descriptor_t *d = kernel_descriptor(c.id);
    // This has to be a fatal check, because the lines after it read through the pointer.
    ASSERT_NE(d, nullptr) << c.id;
    EXPECT_EQ(d->kernel, c.id);
    EXPECT_EQ(d->launcher, c.launcher) << c.id;
  }
  // Ids without a descriptor must give null, at the extremes of int as well, so a caller can test
  // the pointer instead of checking the range first.
  for (int id : {KERNEL_UNKNOWN, KERNEL_COUNT + 1, -1, INT_MIN, INT_MAX}) EXPECT_EQ(kernel_descriptor(id), nullptr) << id;
}

// The kernels a self-test case runs, in the order it runs them; the first is
// the one a stage chooses.
TEST(KernelChoice, EligibleKernelsInOrderOfPreference)
{
  const int a = KERNEL_64BIT_MUL32, b = KERNEL_75BIT_MUL32, c = KERNEL_95BIT_MUL32;
  const int ag = KERNEL_64BIT_MUL32_GS, bg = KERNEL_75BIT_MUL32_GS, cg = KERNEL_95BIT_MUL32_GS;
  // GPU sieve kernels come before CPU sieve ones, and within each group the narrower come first.
  // Raising the stage limit from 64 to 65 drops the narrowest of the group, and an exponent below
  // the minimum drops the whole GPU group.
  const struct {
    int sieve_on_gpu;
    unsigned int exp;  // gpu_sieve_min_exp is 100000
    int stage_bit_max;
    std::vector<int> kernels;
  } cases[] = {
      {0, 422057, 30, {a, b, c}},
      {0, 422057, 64, {a, b, c}},
      {0, 422057, 65, {b, c}},
      {0, 422057, 75, {b, c}},
      {0, 422057, 76, {c}},
      {0, 422057, 95, {c}},
      {0, 422057, 96, {}},
      {1, 422057, 64, {ag, bg, cg, a, b, c}},
      {1, 422057, 75, {bg, cg, b, c}},
      {1, 422057, 95, {cg, c}},
      {1, 422057, 96, {}},
      {1, 100000, 60, {ag, bg, cg, a, b, c}},
      {1, 99991, 60, {a, b, c}},
  };
  mystuff_t *m = new mystuff_t();
  m->gpu_sieve_min_exp = 100000;
  for (const auto &t : cases) {
    SCOPED_TRACE(::testing::Message() << t.sieve_on_gpu << " " << t.exp << " " << t.stage_bit_max);
    m->sieve_on_gpu = t.sieve_on_gpu;
    m->exp = t.exp;
    m->stage_bit_max = t.stage_bit_max;
    // The caller supplies the array, and it must have room for every kernel because the function
    // returns only how many entries it filled. The rest stays uninitialised, so the comparison
    // reads just the first n; with n = 0 it compares an empty list.
    int kernels[KERNEL_COUNT];
    const int n = eligible_kernels(m, kernels);
    EXPECT_EQ(std::vector<int>(kernels, kernels + n), t.kernels);
  }
  delete m;
}

TEST(KernelChoice, Names)
{
  const struct {
    int id;
    const char *name;
  } cases[] = {{0, "UNKNOWN kernel"},    {1, "64bit_mul32"},    {2, "75bit_mul32"},
               {3, "95bit_mul32"},       {4, "64bit_mul32_gs"}, {5, "75bit_mul32_gs"},
               {6, "95bit_mul32_gs"},    {7, "UNKNOWN kernel"}, {-3, "UNKNOWN kernel"}};
  // The text is compared, not the pointer. Ids below and above the valid range give the same name
  // as id 0.
  for (const auto &c : cases) EXPECT_STREQ(kernel_name_of(c.id), c.name);
}
