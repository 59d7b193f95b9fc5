// Per-base residue table.
//
// A prime factor q = 2kp + 1 of (b^p - 1)/(b - 1), p prime, has b of order p
// modulo q, so b lies in the subgroup of order p, whose elements are all
// (q - 1)/p = 2k-th powers: b is a quadratic residue modulo q and the Jacobi
// symbol (b/q) is +1.  That symbol depends only on q modulo M (8 for even b,
// s or 4s for every odd prime s dividing b, 4 for negative b), so a mask over
// q mod M rules out half of the residues coprime to M.
//
// The masks are computed at start-up.  The symbol is a product of one
// character per prime dividing b to an odd power (and one for the sign), each
// with a period dividing M.  Every character, and every coprimality condition,
// is a periodic bit pattern; a mask word is then a few look-ups of 32-bit
// windows of these patterns, prepared once per prime for all bases.
#include "engine/residue_table.h"

#include <cstdlib>
#include <cstring>

#include "engine/arith.h"

int remainder_table_index(int base)
{
  // b + 1000 as an unsigned 32-bit number: no signed overflow for any int
  if ((unsigned int)base + 1000u > 2000u) return -1;
  return base >= 1 ? base : 1001 - base;
}

namespace {

const int kMaxPrime = REMAINDER_TABLE_MAX_BASE;

// A periodic bit pattern over the residues r = 0, 1, 2, ... with period P,
// kept as its 32-bit windows: window[o] holds the bits of r = o ... o + 31
// (r mod P), least significant first, for o = 0 .. P-1.
struct pattern {
  const unsigned int *window;
  unsigned int period;
};

// Windows of the patterns of every odd prime s <= 1000:
//   coprime[s]: r mod s != 0                              (period s)
//   minus[s]:   the symbol (s/n) is -1 at n = r            (period s or 4s)
// and of the small ones: r odd (2), (-1/r) = -1 (4), (2/r) = -1 (8).
struct pattern_tables {
  int smallest_factor[kMaxPrime + 1];
  pattern coprime[kMaxPrime + 1];
  pattern minus[kMaxPrime + 1];
  pattern odd, minus_sign, minus_two;
  unsigned int *storage;
};

// Fills window[0 .. period-1] from bit(r), r = 0 .. period-1.
template <typename Bit>
void make_windows(unsigned int *window, unsigned int period, Bit bit)
{
  unsigned int w = 0;
  for (unsigned int j = 0; j < 32; j++)
    if (bit(j % period)) w |= 1u << j;
  window[0] = w;
  for (unsigned int o = 1; o < period; o++) {
    w = (w >> 1) | ((bit((o + 31) % period) ? 1u : 0u) << 31);
    window[o] = w;
  }
}

bool init_patterns(pattern_tables *t)
{
  for (int n = 0; n <= kMaxPrime; n++) t->smallest_factor[n] = n;
  for (int n = 2; n * n <= kMaxPrime; n++)
    if (t->smallest_factor[n] == n)
      for (int m = n * n; m <= kMaxPrime; m += n)
        if (t->smallest_factor[m] == m) t->smallest_factor[m] = n;

  size_t words = 2 + 4 + 8;
  for (int s = 3; s <= kMaxPrime; s += 2)
    if (t->smallest_factor[s] == s) words += (size_t)s + (s % 4 == 1 ? s : 4 * s);
  t->storage = (unsigned int *)malloc(words * sizeof(unsigned int));
  signed char *legendre = (signed char *)malloc(kMaxPrime);
  if (t->storage == NULL || legendre == NULL) {
    free(t->storage);
    free(legendre);
    t->storage = NULL;
    return false;
  }

  unsigned int *next = t->storage;
  auto take = [&next](pattern *p, unsigned int period) {
    p->window = next;
    p->period = period;
    next += period;
    return const_cast<unsigned int *>(p->window);
  };
  make_windows(take(&t->odd, 2), 2, [](unsigned int r) { return r % 2 == 1; });
  make_windows(take(&t->minus_sign, 4), 4, [](unsigned int r) { return r % 4 == 3; });
  make_windows(take(&t->minus_two, 8), 8, [](unsigned int r) { return r % 8 == 3 || r % 8 == 5; });

  for (int s = 3; s <= kMaxPrime; s += 2) {
    if (t->smallest_factor[s] != s) continue;
    const unsigned int us = (unsigned int)s;
    for (int x = 0; x < s; x++) legendre[x] = -1;
    for (int x = 1; x <= s / 2; x++) legendre[(x * x) % s] = 1;
    legendre[0] = 0;
    make_windows(take(&t->coprime[s], us), us, [us](unsigned int r) { return r % us != 0; });
    if (s % 4 == 1) {
      // (s/n) = (n/s) for s = 1 mod 4
      make_windows(take(&t->minus[s], us), us,
                   [us, legendre](unsigned int r) { return legendre[r % us] < 0; });
    } else {
      // (s/n) = (n/s) * (-1)^((n-1)/2) for s = 3 mod 4 and odd n
      make_windows(take(&t->minus[s], 4 * us), 4 * us, [us, legendre](unsigned int r) {
        int v = legendre[r % us] * ((r % 4 == 3) ? -1 : 1);
        return v < 0;
      });
    }
  }
  free(legendre);
  return true;
}

// Fills `entry` for base b (2 <= |b| <= 1000).
void fill_entry(const pattern_tables *t, int b, remainder_entry_t *entry)
{
  unsigned int a = (unsigned int)(b < 0 ? -b : b);
  unsigned int modulus = 1;
  // every residue of the mask must be in all `allowed` patterns and in an
  // even number of `minus` patterns
  const pattern *allowed[8];
  const pattern *minus[8];
  int num_allowed = 0, num_minus = 0;

  auto add_to_modulus = [&modulus](unsigned int m) { modulus = modulus / gcd(modulus, m) * m; };

  unsigned int rest = a;
  while (rest > 1) {
    unsigned int s = (unsigned int)t->smallest_factor[rest];
    int power = 0;
    while (rest % s == 0) {
      rest /= s;
      power++;
    }
    if (s == 2) {
      add_to_modulus(8);
      if (power % 2 == 1) minus[num_minus++] = &t->minus_two;
    } else {
      add_to_modulus((s % 4 == 1) ? s : 4 * s);
      allowed[num_allowed++] = &t->coprime[s];
      // a square factor has the symbol +1 at every n prime to it
      if (power % 2 == 1) minus[num_minus++] = &t->minus[s];
    }
  }
  if (b < 0) {
    add_to_modulus(4);
    minus[num_minus++] = &t->minus_sign;
  }
  if (modulus % 2 == 0) allowed[num_allowed++] = &t->odd;

  // Residue r stands for n = r (odd r) or n = r + M (even r, possible only for
  // odd M).  For odd M every pattern has an odd prime period dividing M, so
  // n and r look the same to it: the patterns are read at r alone.
  unsigned int words = (modulus + 31) / 32;
  unsigned int *mask = (unsigned int *)malloc(words * sizeof(unsigned int));
  if (mask == NULL) {  // no table for this base: every class is then tested
    entry->modulus = 0;
    entry->mask = NULL;
    return;
  }
  unsigned int offset_allowed[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  unsigned int offset_minus[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (unsigned int w = 0; w < words; w++) {
    unsigned int word = 0xFFFFFFFFu, sign = 0;
    for (int i = 0; i < num_allowed; i++) {
      word &= allowed[i]->window[offset_allowed[i]];
      offset_allowed[i] = (offset_allowed[i] + 32) % allowed[i]->period;
    }
    for (int i = 0; i < num_minus; i++) {
      sign ^= minus[i]->window[offset_minus[i]];
      offset_minus[i] = (offset_minus[i] + 32) % minus[i]->period;
    }
    mask[w] = word & ~sign;
  }
  if (modulus % 32 != 0) mask[words - 1] &= (1u << (modulus % 32)) - 1;
  entry->modulus = modulus;
  entry->mask = mask;
}

}  // namespace

void build_remainder_table(mystuff_t *mystuff)
{
  remainder_entry_t *table = mystuff->remainder_table;
  for (int i = 0; i < REMAINDER_TABLE_SIZE; i++) {
    table[i].modulus = 0;
    table[i].mask = NULL;
  }

  pattern_tables *patterns = (pattern_tables *)malloc(sizeof(pattern_tables));
  if (patterns == NULL) return;  // no tables: every base falls back to the plain filter
  if (init_patterns(patterns)) {
    for (int b = 2; b <= REMAINDER_TABLE_MAX_BASE; b++) {
      fill_entry(patterns, b, &table[remainder_table_index(b)]);
      fill_entry(patterns, -b, &table[remainder_table_index(-b)]);
    }
    free(patterns->storage);
  }
  free(patterns);
}

void free_remainder_table(mystuff_t *mystuff)
{
  remainder_entry_t *table = mystuff->remainder_table;
  for (int b = 2; b <= REMAINDER_TABLE_MAX_BASE; b++) {
    for (int sign = 1; sign >= -1; sign -= 2) {
      remainder_entry_t *entry = &table[remainder_table_index(sign * b)];
      free(entry->mask);
      entry->mask = NULL;
      entry->modulus = 0;
    }
  }
}
