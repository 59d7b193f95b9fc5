// The 64-bit build of the trial-factoring kernels (torqix_64, torqix_64_gs).
#define TF_BITS 64
#include "kernels/tf_96bit.inc.cu"
