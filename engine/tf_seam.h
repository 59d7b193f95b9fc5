// The stage driver reaches the per-class launchers and the CPU sieve's class
// preparation through this table, so that a stage can be run with launchers
// of one's own (tests script classes this way).  It starts out holding the
// six real launchers and sieve_init_class; tf_seam_reset() restores them.
#ifndef TORQIX_TF_SEAM_H
#define TORQIX_TF_SEAM_H

#include "include/torqix.h"

typedef int (*tf_class_launcher_t)(unsigned long long k_min, unsigned long long k_max,
                                   mystuff_t *mystuff);
typedef void (*tf_sieve_init_class_t)(unsigned int exp, unsigned long long k_start,
                                      int sieve_limit);

typedef struct {
  // indexed by kernel id; entry 0 (KERNEL_UNKNOWN) is never called
  tf_class_launcher_t launcher[KERNEL_95BIT_MUL32_GS + 1];
  tf_sieve_init_class_t sieve_init_class;
} tf_seam_t;

extern tf_seam_t tf_seam;

void tf_seam_reset(void);

#endif  // TORQIX_TF_SEAM_H
