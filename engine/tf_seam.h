// The stage driver reaches the per-class launchers and the CPU sieve's class
// preparation through this table, so that a stage can be run with launchers
// of one's own (tests script classes this way).  An empty entry stands for
// the real one: the launcher of the kernel's descriptor, sieve_init_class.
// It starts out empty; tf_seam_reset() empties it again.
#ifndef TORQIX_TF_SEAM_H
#define TORQIX_TF_SEAM_H

#include "engine/kernel_table.h"
#include "include/torqix.h"

typedef void (*tf_sieve_init_class_t)(unsigned int exp, unsigned long long k_start,
                                      int sieve_limit);

typedef struct {
  // indexed by kernel id; entry 0 (KERNEL_UNKNOWN) is never called
  tf_class_launcher_t launcher[KERNEL_COUNT + 1];
  tf_sieve_init_class_t sieve_init_class;
} tf_seam_t;

extern tf_seam_t tf_seam;

void tf_seam_reset(void);

// The launcher a class of kernel `d` runs on.
tf_class_launcher_t tf_seam_launcher(const kernel_descriptor_t *d);

// Prepares the CPU sieve for the class whose first k is k_start.
void tf_seam_sieve_init_class(unsigned int exp, unsigned long long k_start, int sieve_limit);

#endif  // TORQIX_TF_SEAM_H
