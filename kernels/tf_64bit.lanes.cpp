// The lane forms of the 64-bit trial-factoring kernels for the CPU device.
#define TF_LANES_BITS 64
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/tf_64bit.lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include "kernels/tf_lanes.inc.h"
