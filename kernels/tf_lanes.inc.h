// The lane forms of one width's trial-factoring kernels for the CPU device:
// the device source built once per SIMD target (Highway's foreach_target),
// registered for the targets this CPU runs.  Included, once per target, by
// kernels/tf_<bits>bit.lanes.cpp, which defines TF_LANES_BITS.
#include <hwy/highway.h>

#include "cpudevice/lanes-inl.h"
#include "kernels/tf_kernels.h"
#include "kernels/tf_lanes.h"

#define TF_LANES_NS TQ_CAT(tf, TF_LANES_BITS)
#define TF_LANES_KERNEL TQ_CAT(torqix_, TF_LANES_BITS)
#define TF_LANES_KERNEL_GS TQ_CAT(TF_LANES_KERNEL, _gs)
#define TF_LANES_TARGET_FN TQ_CAT(register_tf, TF_LANES_BITS)

#if TQ_LANES_TARGET
HWY_BEFORE_NAMESPACE();
namespace tq_lanes {
namespace HWY_NAMESPACE {

#define TF_NO_KERNELS 1
#define TF_BITS TF_LANES_BITS
#include "kernels/tf_96bit.inc.cu"
#undef TF_BITS

// The candidate test of n candidates, lane group by lane group (tf_lanes.h).
void TQ_CAT(TF_LANES_TARGET_FN, _test)(const int96 *f, unsigned int n, int192 prefix_power, unsigned int exp,
                                       int tail_bits, int base, int96 *residue, unsigned int *RES) {
  for (unsigned int first = 0; first < n; first += kLanes) {
    const unsigned int count = n - first < kLanes ? n - first : kLanes;
    uint32_t w[3][kLanes] = {};
    for (unsigned int l = 0; l < count; l++) {
      w[0][l] = f[first + l].w0;
      w[1][l] = f[first + l].w1;
      w[2][l] = f[first + l].w2;
    }
    tq_cpudev::group_ctx c{};
    c.first = first;
    c.count = count;
    const lane_threads th(&c);
    const int96_t<lane_u32> fl = {load_lanes(w[0]), load_lanes(w[1]), load_lanes(w[2])};
    const int96_t<lane_u32> a = TF_LANES_NS::test_FC96_torqix_95(th, th.live(), fl, prefix_power, exp, RES, tail_bits, base);
    store_lanes(a.w0, w[0]);
    store_lanes(a.w1, w[1]);
    store_lanes(a.w2, w[2]);
    for (unsigned int l = 0; l < count; l++) residue[first + l] = int96{w[0][l], w[1][l], w[2][l]};
  }
}

void TF_LANES_TARGET_FN() {
  tf_lane_forms().push_back(tf_lane_form{TF_LANES_BITS, kLanes, &TQ_CAT(TF_LANES_TARGET_FN, _test)});
  register_lane_kernel<TF_LANES_NS::cpusieve_kernel>(TF_LANES_KERNEL, TQ_STR(TF_LANES_KERNEL));
  register_lane_kernel<TF_LANES_NS::gpusieve_kernel>(TF_LANES_KERNEL_GS, TQ_STR(TF_LANES_KERNEL_GS));
}

}  // namespace HWY_NAMESPACE
}  // namespace tq_lanes
HWY_AFTER_NAMESPACE();
#endif  // TQ_LANES_TARGET

#if HWY_ONCE
// called at program start by the unit of the width's kernels
void TQ_CAT(TQ_CAT(tf, TF_LANES_BITS), _register_lanes)() {
#define TQ_LANES_FN TF_LANES_TARGET_FN
#include "cpudevice/lanes_register.inc"
#undef TQ_LANES_FN
}
#endif

#undef TF_LANES_NS
#undef TF_LANES_KERNEL
#undef TF_LANES_KERNEL_GS
#undef TF_LANES_TARGET_FN
