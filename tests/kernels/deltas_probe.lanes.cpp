// The survivor-list probe kernel: its scalar form and its lane forms.
#undef HWY_TARGET_INCLUDE
// Highway's foreach_target.h includes this path again for each further target, so it must name
// this very file and resolve from the include root.
#define HWY_TARGET_INCLUDE "tests/kernels/deltas_probe.lanes.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

#include "cpudevice/lanes-inl.h"
#include "kernels/tf_kernels.h"
#include "tests/kernels/deltas_probe.h"

#if TQ_LANES_TARGET
HWY_BEFORE_NAMESPACE();
namespace tq_lanes {
namespace HWY_NAMESPACE {
#define TF_NO_KERNELS 1
#define TF_BITS 95
#include "kernels/tf_96bit.inc.cu"
#undef TF_BITS
#undef TORQIX_DELTAS_PROBE_BODY_DONE
// The header's declaration has its own include guard; the body's guard is undefined just before,
// so every target namespace compiles its own deltas_probe_body.
#define TORQIX_DELTAS_PROBE_BODY 1
#include "tests/kernels/deltas_probe.h"

// The leading :: names the one global kernel, so the forms of all targets are registered under the
// same function.
void register_deltas_probe() { register_lane_kernel<deltas_probe_body>(::deltas_probe, "deltas_probe"); }
}  // namespace HWY_NAMESPACE
}  // namespace tq_lanes
HWY_AFTER_NAMESPACE();
#endif

#if HWY_ONCE
#include "kernels/tf_96bit_host.h"
#undef TORQIX_DELTAS_PROBE_BODY_DONE
// HWY_ONCE admits a single pass, which keeps this global scalar body and the kernel below from
// being defined twice.
#define TORQIX_DELTAS_PROBE_BODY 1
#include "tests/kernels/deltas_probe.h"

void deltas_probe(unsigned int *bits, unsigned int process_bits, unsigned int first, unsigned int capacity,
                  unsigned short *out, int *totals) {
  TQ_KERNEL_BODY(deltas_probe_body, bits, process_bits, first, capacity, out, totals);
}
TQ_REGISTER_KERNEL(deltas_probe, deltas_probe_body)

namespace {
bool register_deltas_probe_lanes() {
#define TQ_LANES_FN register_deltas_probe
#include "cpudevice/lanes_register.inc"
#undef TQ_LANES_FN
  return true;
}
// The initializer is run for its side effect: the lane forms get registered during static
// initialization, without a call from a test.
const bool deltas_probe_lanes = register_deltas_probe_lanes();
}  // namespace
#endif
