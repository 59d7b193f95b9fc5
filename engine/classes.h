// Class selection and kernel eligibility: the k bound of a bit level, the
// filter that decides whether a class of k must be tested, the residue-table
// compatibility test and the kernel choice of a stage.
#ifndef TORQIX_CLASSES_H
#define TORQIX_CLASSES_H

#include "include/torqix.h"

// calculate_k, class_needed and kernel_possible are declared in torqix.h.

unsigned int gcd(unsigned int a, unsigned int b);
// lcm in 64 bits, so that no modulus can overflow it; 0 when a or b is 0
unsigned long long lcm(unsigned int a, unsigned int b);
// 1 when a residue table of this modulus can be used with CLASS_COUNT
// classes (the modulus divides 2 * CLASS_COUNT); 0 for a modulus of 0
int both_tests_possible(unsigned int modulus);

// The residue-table entry that a stage of `base` may use: null when the base
// has no entry, when the entry is empty (modulus 0 or no mask) or, with
// `compatible_only`, when its modulus does not fit the class count.
const remainder_entry_t *remainder_entry_for_base(const mystuff_t *mystuff, int base,
                                                  int compatible_only);

// Number of the CLASS_COUNT consecutive k from k_first on that pass the filter.
int count_needed_classes(unsigned int exp, unsigned long long k_first,
                         const remainder_entry_t *entry);

// The kernel id a stage runs: `kernel` unchanged when it is not KERNEL_AUTO,
// otherwise the first eligible GPU-sieve kernel, else the narrowest CPU-sieve
// kernel for stage_bit_max, else KERNEL_UNKNOWN.
int select_kernel(int kernel, mystuff_t *mystuff);

// "64bit_mul32" ... "95bit_mul32_gs"; "UNKNOWN kernel" for any other id.
const char *kernel_name_of(int kernel);

#endif  // TORQIX_CLASSES_H
