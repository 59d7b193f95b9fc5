// The lane forms of the GPU sieve's kernels for the CPU device: their device
// code built once per SIMD target, registered for the targets this CPU runs.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "sieve/gpusieve.lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "cpudevice/lanes-inl.h"
#include "sieve/gpusieve.h"

#if TQ_LANES_TARGET
HWY_BEFORE_NAMESPACE();
namespace tq_lanes {
namespace HWY_NAMESPACE {

#include "sieve/gpusieve_kernels.inc.cu"

void register_gpusieve() {
  register_lane_kernel<calc_modular_inverses>(CalcModularInverses, "CalcModularInverses");
  register_lane_kernel<calc_bit_to_clear>(CalcBitToClear, "CalcBitToClear");
  register_lane_kernel<seg_sieve>(SegSieve, "SegSieve");
}

}  // namespace HWY_NAMESPACE
}  // namespace tq_lanes
HWY_AFTER_NAMESPACE();
#endif  // TQ_LANES_TARGET

#if HWY_ONCE
// called at program start by the unit of the kernels (sieve/gpusieve.cu)
void gpusieve_register_lanes() {
#define TQ_LANES_FN register_gpusieve
#include "cpudevice/lanes_register.inc"
#undef TQ_LANES_FN
}
#endif
