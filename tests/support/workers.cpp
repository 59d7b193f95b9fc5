/*
 * Resolves the worker count from the environment and can write the result back, so later readers
 * see the same number.
 */
#include "tests/support/workers.h"

#include <cstdlib>
#include <cstring>

int test_workers()
{
  const char *v = getenv("TQ_CPUDEV_WORKERS");
  if (v == nullptr || *v == '\0') return kTestWorkersDefault;
  char *end = nullptr;
  const long n = strtol(v, &end, 10);
  // "8x" stops at the x and so yields 4, as do 0 and 1025.
  if (*end != '\0' || n < 1 || n > 1024) return kTestWorkersDefault;
  return (int)n;
}

std::string test_workers_env() { return "TQ_CPUDEV_WORKERS=" + std::to_string(test_workers()); }

void settle_test_workers() { setenv("TQ_CPUDEV_WORKERS", std::to_string(test_workers()).c_str(), 1); }
