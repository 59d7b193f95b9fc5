// The lane forms of the 75-bit trial-factoring kernels for the CPU device.
#define TF_LANES_BITS 75
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "kernels/tf_75bit.lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep

#include "kernels/tf_lanes.inc.h"
