// Common fixture of the CPU device tests: a fresh device for every test.
#ifndef TQ_CPUDEV_FIXTURE_H
#define TQ_CPUDEV_FIXTURE_H

#include <gtest/gtest.h>

#include "cpudevice.h"
#include "cpudevice_knobs.h"

class CpuDevice : public ::testing::Test {
 protected:
  void SetUp() override { reset(cpudev_knobs()); }
  void TearDown() override { reset(cpudev_knobs()); }
  static void reset(cpudev_knobs k) {
    if (k.workers == 0) k.workers = 4;
    cpudev_reset_knobs_for_tests(k);
  }
};

#endif  // TQ_CPUDEV_FIXTURE_H
