// The lane forms of the 95-bit trial-factoring kernels for the CPU device.
#define TF_LANES_BITS 95
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/tf_95bit.lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include "kernels/tf_lanes.inc.h"
