// The main of every test program: the tests' worker count first, so that
// whatever starts the CPU device in this process takes it, then the tests.
#include <gtest/gtest.h>

#include "tests/support/workers.h"

int main(int argc, char **argv)
{
  settle_test_workers();
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
