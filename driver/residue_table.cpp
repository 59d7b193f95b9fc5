// Per-base residue table.
//
// A prime factor q of (b^p - 1)/(b - 1) with p prime and q not dividing b has
// b of order p modulo q, so b is a p-th power residue and, since q = 2kp + 1,
// b is a quadratic residue modulo q: the Jacobi symbol (b/q) is +1.  That
// symbol depends only on q modulo M (8 for even b, s or 4s for every odd
// prime s dividing b, 4 for negative b), so a mask over q mod M rules out half
// of the residues coprime to M.
//
// The masks are computed at start-up.  The symbol is a product of one
// character per prime dividing b to an odd power (and one for the sign), each
// with a period dividing M, so a residue r is judged by a few table look-ups
// on counters that run along with r.
#include "driver/residue_table.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "engine/classes.h"

unsigned int *create_bit_mask(unsigned int count, ...)
{
  unsigned int *mask = (unsigned int *)malloc((count > 0 ? count : 1) * sizeof(unsigned int));
  va_list ap;
  va_start(ap, count);
  for (unsigned int i = 0; i < count; i++) {
    unsigned int word = va_arg(ap, unsigned int);
    if (mask != NULL) mask[i] = word;
  }
  va_end(ap);
  return mask;
}

int remainder_table_index(int base)
{
  // b + 1000 as an unsigned 32-bit number: no signed overflow for any int
  if ((unsigned int)base + 1000u > 2000u) return -1;
  return base >= 1 ? base : 1001 - base;
}

namespace {

const int kMaxPrime = REMAINDER_TABLE_MAX_BASE;

// Legendre symbol tables (x/s) for x = 0 .. s-1 of every odd prime s <= 1000,
// as +1, -1 (and 0 at x = 0), packed one after the other.
struct legendre_tables {
  signed char values[80000];
  int offset[kMaxPrime + 1];  // start of the table of s; -1 when s is no odd prime
  int smallest_factor[kMaxPrime + 1];
};

void init_legendre(legendre_tables *t)
{
  for (int n = 0; n <= kMaxPrime; n++) t->smallest_factor[n] = n;
  for (int n = 2; n * n <= kMaxPrime; n++)
    if (t->smallest_factor[n] == n)
      for (int m = n * n; m <= kMaxPrime; m += n)
        if (t->smallest_factor[m] == m) t->smallest_factor[m] = n;

  int used = 0;
  for (int s = 0; s <= kMaxPrime; s++) {
    t->offset[s] = -1;
    if (s < 3 || t->smallest_factor[s] != s) continue;
    signed char *leg = t->values + used;
    t->offset[s] = used;
    used += s;
    for (int x = 0; x < s; x++) leg[x] = -1;
    leg[0] = 0;
    for (int x = 1; x <= s / 2; x++) leg[(x * x) % s] = 1;
  }
}

// the residue counters of one character: r mod period, kept along with r
struct character {
  int period;
  int now;
  const signed char *legendre;  // odd prime s: (x/s); null for the characters of 2 and -1
  int kind;                     // 0: (s/n) with s = 1 mod 4, 1: s = 3 mod 4, 2: (2/n), 3: (-1/n)
};

int character_value(const character *c, unsigned int r4)
{
  switch (c->kind) {
    case 0: return c->legendre[c->now];
    case 1: return (r4 == 3) ? -c->legendre[c->now] : c->legendre[c->now];
    case 2: return (c->now == 1 || c->now == 7) ? 1 : -1;
    default: return (r4 == 1) ? 1 : -1;
  }
}

// Fills `entry` for base b (2 <= |b| <= 1000).
void fill_entry(const legendre_tables *t, int b, remainder_entry_t *entry)
{
  unsigned int a = (unsigned int)(b < 0 ? -b : b);
  unsigned int modulus = 1;
  unsigned int divisors[8];  // primes dividing M
  int num_divisors = 0;
  character chars[8];
  int num_chars = 0;

  auto add_to_modulus = [&modulus](unsigned int m) { modulus = modulus / gcd(modulus, m) * m; };
  auto add_divisor = [&](unsigned int p) {
    for (int i = 0; i < num_divisors; i++)
      if (divisors[i] == p) return;
    divisors[num_divisors++] = p;
  };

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
      add_divisor(2);
    } else {
      add_to_modulus((s % 4 == 1) ? s : 4 * s);
      add_divisor(s);
      if (s % 4 == 3) add_divisor(2);
    }
    if (power % 2 == 1) {  // a square factor has symbol +1 on every coprime n
      character c;
      c.now = 0;
      if (s == 2) {
        c.period = 8;
        c.legendre = NULL;
        c.kind = 2;
      } else {
        c.period = (int)s;
        c.legendre = t->values + t->offset[s];
        c.kind = (s % 4 == 1) ? 0 : 1;
      }
      chars[num_chars++] = c;
    }
  }
  if (b < 0) {
    add_to_modulus(4);
    add_divisor(2);
    character c;
    c.now = 0;
    c.period = 4;
    c.legendre = NULL;
    c.kind = 3;
    chars[num_chars++] = c;
  }

  unsigned int words = (modulus + 31) / 32;
  unsigned int *mask = (unsigned int *)calloc(words, sizeof(unsigned int));
  if (mask == NULL) {  // no table for this base: every class is then tested
    entry->modulus = 0;
    entry->mask = NULL;
    return;
  }

  // Residue r stands for n = r (odd r) or n = r + M (even r, possible only for
  // odd M).  Every character's period divides M and, for odd M, every period
  // is an odd prime, so n and r look the same to each character: the counters
  // run along r alone.
  int div_now[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  unsigned int r4 = 0;
  for (unsigned int r = 0; r < modulus; r++) {
    bool coprime = true;
    for (int i = 0; i < num_divisors; i++)
      if (div_now[i] == 0) coprime = false;
    if (coprime) {
      unsigned int n4 = (r % 2 == 1) ? r4 : (r4 + modulus) % 4;
      int v = 1;
      for (int i = 0; i < num_chars; i++) v *= character_value(&chars[i], n4);
      if (v == 1) mask[r / 32] |= 1u << (r % 32);
    }
    for (int i = 0; i < num_divisors; i++)
      if (++div_now[i] == (int)divisors[i]) div_now[i] = 0;
    for (int i = 0; i < num_chars; i++)
      if (++chars[i].now == chars[i].period) chars[i].now = 0;
    r4 = (r4 + 1) & 3;
  }
  entry->modulus = modulus;
  entry->mask = mask;
}

}  // namespace

void build_remainder_table(mystuff_t *mystuff)
{
  static legendre_tables tables;
  static bool tables_ready = false;
  if (!tables_ready) {
    init_legendre(&tables);
    tables_ready = true;
  }

  remainder_entry_t *table = mystuff->remainder_table;
  const int unused[4] = {0, 1, 1001, 1002};
  for (int i : unused) {
    table[i].modulus = 0;
    table[i].mask = NULL;
  }
  for (int b = 2; b <= REMAINDER_TABLE_MAX_BASE; b++) {
    fill_entry(&tables, b, &table[remainder_table_index(b)]);
    fill_entry(&tables, -b, &table[remainder_table_index(-b)]);
  }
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
