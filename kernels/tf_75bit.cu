// The 75-bit build of the trial-factoring kernels (torqix_75, torqix_75_gs).
#define TF_BITS 75
#include "kernels/tf_96bit.inc.cu"
