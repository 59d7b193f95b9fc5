// The worker count of the tests: every test that starts the CPU device or
// the torqix binary runs it with test_workers() workers, unless what it
// checks needs a count of its own.  The caller chooses it with
// TQ_CPUDEV_WORKERS (as for the program itself); without it the tests take
// a few workers, not all cores, since CTest runs several of them side by
// side.
#ifndef TORQIX_TESTS_SUPPORT_WORKERS_H
#define TORQIX_TESTS_SUPPORT_WORKERS_H

#include <string>

// The count when the caller does not set one.
const int kTestWorkersDefault = 4;

// The caller's TQ_CPUDEV_WORKERS when it is a count the device takes (1 to
// 1024), else kTestWorkersDefault.
int test_workers();

// "TQ_CPUDEV_WORKERS=<test_workers()>", for the environment of a child.
std::string test_workers_env();

// Puts test_workers() into this process's TQ_CPUDEV_WORKERS, so that the
// device, which reads it at its first runtime call, takes the same count.
// The tests' main calls it before any test.
void settle_test_workers();

#endif  // TORQIX_TESTS_SUPPORT_WORKERS_H
