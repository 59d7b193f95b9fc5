// The descriptors of the six trial-factoring kernels.
#include "engine/kernel_table.h"

#include <cstddef>

#include "kernels/tf_class_cpusieve.h"
#include "kernels/tf_class_gpusieve.h"

const kernel_descriptor_t kernel_table[KERNEL_COUNT] = {
    {KERNEL_64BIT_MUL32, "64bit_mul32", 64, 0, tf_class_64},
    {KERNEL_75BIT_MUL32, "75bit_mul32", 75, 0, tf_class_75},
    {KERNEL_95BIT_MUL32, "95bit_mul32", 95, 0, tf_class_95},
    {KERNEL_64BIT_MUL32_GS, "64bit_mul32_gs", 64, 1, tf_class_64_gs},
    {KERNEL_75BIT_MUL32_GS, "75bit_mul32_gs", 75, 1, tf_class_75_gs},
    {KERNEL_95BIT_MUL32_GS, "95bit_mul32_gs", 95, 1, tf_class_95_gs},
};

static_assert(KERNEL_95BIT_MUL32_GS == KERNEL_COUNT, "kernel ids run from 1 to KERNEL_COUNT");

const kernel_descriptor_t *kernel_descriptor(int kernel)
{
  if (kernel < 1 || kernel > KERNEL_COUNT) return NULL;
  return &kernel_table[kernel - 1];
}
