// A fresh CPU device for the tests that run device code in the process.
#ifndef TORQIX_TESTS_SUPPORT_CPU_DEVICE_H
#define TORQIX_TESTS_SUPPORT_CPU_DEVICE_H

#include <gtest/gtest.h>

#include <string>

#include "cpudevice.h"
#include "cpudevice_knobs.h"
#include "tests/support/workers.h"

// Starts the device anew with these settings (no streams, no allocations, no
// pending error); a worker count left at 0 is the tests' own.
inline void reset_cpu_device(cpudev_knobs k = cpudev_knobs())
{
  if (k.workers == 0) k.workers = test_workers();
  cpudev_reset_knobs_for_tests(k);
}

// A fresh device before every test and after it.
class CpuDevice : public ::testing::Test {
 protected:
  void SetUp() override { reset(cpudev_knobs()); }
  void TearDown() override { reset(cpudev_knobs()); }
  static void reset(const cpudev_knobs &k) { reset_cpu_device(k); }
};

// A fresh device before every test and after it, at the lane width of the
// test's parameter: 1 for the scalar path, the reference, and the lane forms
// (16 threads with AVX2, 32 with AVX-512); a width this CPU does not run is
// skipped.  Instantiate with TQ_LANE_WIDTHS.
class CpuDeviceLanes : public ::testing::TestWithParam<unsigned int> {
 protected:
  void SetUp() override
  {
    if (!cpudev_has_lane_width(GetParam())) GTEST_SKIP() << "no such lane width here";
    reset(GetParam());
  }
  void TearDown() override { reset(0); }
  static void reset(unsigned int lanes)
  {
    cpudev_knobs k;
    k.lanes = static_cast<int>(lanes);
    reset_cpu_device(k);
  }
};

inline std::string lanes_name(const ::testing::TestParamInfo<unsigned int> &info)
{
  return "lanes" + std::to_string(info.param);
}

#define TQ_LANE_WIDTHS ::testing::Values(1u, 16u, 32u), lanes_name

#endif  // TORQIX_TESTS_SUPPORT_CPU_DEVICE_H
