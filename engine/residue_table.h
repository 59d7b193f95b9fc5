// Per-base residue table: for every base b with 2 <= |b| <= 1000 a modulus M
// and a bit mask over f mod M telling which residues a factor f of
// (b^p - 1)/(b - 1) can have, whatever the prime exponent p.  The driver
// builds it at start-up and frees it at the end; the stage driver reads it.
#ifndef TORQIX_ENGINE_RESIDUE_TABLE_H
#define TORQIX_ENGINE_RESIDUE_TABLE_H

#include "include/torqix.h"

// largest |base| with a table entry
#define REMAINDER_TABLE_MAX_BASE 1000

// Index of base b in remainder_table: b for b >= 1, 1001 - b for b <= 0;
// -1 for a base without an entry (|b| > 1000, computed without overflow).
int remainder_table_index(int base);

// Fills the 1998 entries of 2 <= |b| <= 1000 in the order 2, -2, 3, -3, ...,
// 1000, -1000; entries 0, 1, 1001 and 1002 get modulus 0 and no mask.  An
// entry whose mask cannot be allocated is left with modulus 0 (no table).
void build_remainder_table(mystuff_t *mystuff);

// Frees every mask in build order and leaves the entries empty.
void free_remainder_table(mystuff_t *mystuff);

#endif  // TORQIX_ENGINE_RESIDUE_TABLE_H
