// The 95-bit build of the trial-factoring kernels (torqix_95, torqix_95_gs).
#define TF_BITS 95
#include "kernels/tf_96bit.inc.cu"
