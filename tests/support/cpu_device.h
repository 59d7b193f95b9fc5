// A fresh CPU device for the tests that run device code in the process.
#ifndef TORQIX_TESTS_SUPPORT_CPU_DEVICE_H
#define TORQIX_TESTS_SUPPORT_CPU_DEVICE_H

#include <gtest/gtest.h>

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

#endif  // TORQIX_TESTS_SUPPORT_CPU_DEVICE_H
