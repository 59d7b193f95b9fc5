// Class selection and kernel eligibility: the k bound of a bit level, the
// filter that decides whether a class of k must be tested, the residue-table
// compatibility test and the kernel choice of a stage.
#ifndef TORQIX_CLASSES_H
#define TORQIX_CLASSES_H

#include "engine/kernel_table.h"
#include "include/torqix.h"

// The largest k with 2·k·exp + 1 < 2^bits, that is (2^(bits-1) - 1) / exp,
// exact; 1 in place of 0, of a quotient beyond 64 bits and of bits outside
// 1 to 96.
unsigned long long calculate_k(unsigned int exp, int bits);

// 1 when the class of k must be tested: f = 2·k·exp + 1 is prime to 3, 5, 7
// and 11 and, with an entry (it may be null), f mod modulus is a residue its
// mask admits.
int class_needed(unsigned int exp, unsigned long long k, const remainder_entry_t *entry);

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

// 1 when the kernel may run the current stage: its width covers
// stage_bit_max and, for a GPU-sieve kernel, SieveOnGPU is on and exp is at
// least gpu_sieve_min_exp; 0 for any id outside the kernel table.
int kernel_possible(int kernel, mystuff_t *mystuff);

// The kernels that may run the current stage, in the order of preference:
// the GPU-sieve kernels, then the CPU-sieve ones, each the narrowest first.
// Writes their ids to kernels[] and returns how many there are.
int eligible_kernels(mystuff_t *mystuff, int kernels[KERNEL_COUNT]);

// The kernel id a stage runs: `kernel` unchanged when it is not KERNEL_AUTO,
// otherwise the first of eligible_kernels(), else KERNEL_UNKNOWN.
int select_kernel(int kernel, mystuff_t *mystuff);

// "64bit_mul32" ... "95bit_mul32_gs"; "UNKNOWN kernel" for any other id.
const char *kernel_name_of(int kernel);

#endif  // TORQIX_CLASSES_H
