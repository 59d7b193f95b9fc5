// The six trial-factoring kernels as a stage and the self-test see them: one
// descriptor each, with the name a stage reports, the largest bit level the
// kernel serves, the sieve that feeds it and its class launcher.  The kernel
// choice, the eligibility rule, the kernel names and the launcher a class
// runs on all come from this table.
#ifndef TORQIX_ENGINE_KERNEL_TABLE_H
#define TORQIX_ENGINE_KERNEL_TABLE_H

#include "include/torqix.h"

// A per-class launcher: tests the candidates of the class whose first k is
// k_min up to the stage's last k, k_max; returns the class's factor count.
typedef int (*tf_class_launcher_t)(unsigned long long k_min, unsigned long long k_max,
                                   mystuff_t *mystuff);

typedef struct {
  int kernel;                    // kernel id, KERNEL_64BIT_MUL32 ... KERNEL_95BIT_MUL32_GS
  const char *name;              // the stage's kernel_name, at most 14 characters
  int width;                     // the largest stage_bit_max the kernel serves
  int gpu_sieve;                 // 1: fed by the GPU sieve, 0: by the CPU sieve
  tf_class_launcher_t launcher;  // tf_class_64 ... tf_class_95_gs
} kernel_descriptor_t;

#define KERNEL_COUNT 6

// By kernel id: the kernel of id i at index i - 1.
extern const kernel_descriptor_t kernel_table[KERNEL_COUNT];

// The descriptor of a kernel id; NULL for KERNEL_UNKNOWN and every id outside
// the table.
const kernel_descriptor_t *kernel_descriptor(int kernel);

#endif  // TORQIX_ENGINE_KERNEL_TABLE_H
