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

#endif  // TORQIX_KERNELS_TF_96BIT_HOST_H
