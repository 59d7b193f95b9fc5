// The per-candidate device functions of all three widths (namespaces tf95,
// tf75, tf64) compiled for the host without their kernels, for the tests
// and benchmarks that call them directly.
#ifndef TORQIX_KERNELS_TF_96BIT_HOST_H
#define TORQIX_KERNELS_TF_96BIT_HOST_H

#define TF_NO_KERNELS 1
#define TF_BITS 95
#include "kernels/tf_96bit.inc.cu"
#undef TF_BITS
#define TF_BITS 75
#include "kernels/tf_96bit.inc.cu"
#undef TF_BITS
#define TF_BITS 64
#include "kernels/tf_96bit.inc.cu"
#undef TF_BITS

// The candidate test of one width for one candidate, on the host thread: the
// scalar path's arithmetic, with RES as the kernels fill it.
#define TF_HOST_TEST(ns)                                                                                  \
  namespace ns {                                                                                          \
  inline void host_test_FC96(int96 f, int192 prefix_power, unsigned int exp, unsigned int *RES, int tail_bits, \
                             int base) {                                                                  \
    test_FC96_torqix_95(tq_cpudev::scalar_threads(nullptr), true, f, prefix_power, exp, RES, tail_bits, base); \
  }                                                                                                       \
  }
TF_HOST_TEST(tf95)
TF_HOST_TEST(tf75)
TF_HOST_TEST(tf64)
#undef TF_HOST_TEST

#endif  // TORQIX_KERNELS_TF_96BIT_HOST_H
