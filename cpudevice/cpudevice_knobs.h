// Settings of the CPU device and hooks for tests that run in the process.
//
// A program reads the settings once, at its first runtime call, from the
// environment:
//   TQ_CPUDEV_DEVICE_COUNT           devices reported (default 1; 0: none)
//   TQ_CPUDEV_DRIVER_VERSION         cudaDriverGetVersion (default 11020)
//   TQ_CPUDEV_RUNTIME_VERSION        cudaRuntimeGetVersion (default 11020)
//   TQ_CPUDEV_CC                     compute capability "major.minor" (7.5)
//   TQ_CPUDEV_MAX_THREADS_PER_BLOCK  (1024)
//   TQ_CPUDEV_SHARED_PER_MP          shared memory per multiprocessor (65536)
//   TQ_CPUDEV_SHARED_PER_BLOCK       per block without opt-in (49152)
//   TQ_CPUDEV_SHARED_PER_BLOCK_OPTIN per block with opt-in (65536)
//   TQ_CPUDEV_MP_COUNT               multiprocessors (default: the workers)
//   TQ_CPUDEV_WORKERS                worker threads (default: all cores)
//   TQ_CPUDEV_GLOBAL_MEM_MB          device memory (default: the RAM)
//   TQ_CPUDEV_FIBER_STACK_KB         stack of one fiber (64)
//   TQ_CPUDEV_LANES                  threads per lane group at most: the
//                                    widest this CPU runs (default), 32
//                                    (AVX-512), 16 (AVX2); 1 runs the
//                                    scalar reference path, a thread at a
//                                    time
//   TQ_CPUDEV_DELAY_US               delay of the completion of every
//                                    stream operation (default 0)
//   TQ_CPUDEV_FAIL                   "Kind:n:code[,Kind:n:code...]": the
//                                    n-th call of Kind ("*": every call)
//                                    fails with the error code; Kind is one
//                                    of StreamCreate, StreamDestroy,
//                                    StreamQuery, StreamSynchronize,
//                                    HostAlloc, FreeHost, Malloc, Free,
//                                    Memcpy, MemcpyAsync, Memset,
//                                    MemsetAsync, Launch, Kernel (a fault
//                                    while the kernel runs, sticky),
//                                    GetDeviceProperties, SetDevice,
//                                    GetDeviceCount, DeviceSynchronize,
//                                    SetDeviceFlags, DeviceSetCacheConfig,
//                                    DeviceGetAttribute, FuncSetAttribute
//   TQ_CPUDEV_REPORT=1               at exit, print the live streams and
//                                    allocations to standard error
//   TQ_CPUDEV_PROFILE=1              at exit, print per kernel its launches,
//                                    blocks, the time its launches ran and
//                                    the workers' time in them
#ifndef TQ_CPUDEVICE_KNOBS_H
#define TQ_CPUDEVICE_KNOBS_H

#include <cstddef>
#include <string>

#include "cpudevice.h"

struct cpudev_knobs {
  int device_count = 1;
  int driver_version = 11020;
  int runtime_version = 11020;
  int cc_major = 7;
  int cc_minor = 5;
  int max_threads_per_block = 1024;
  int shared_per_mp = 65536;
  int shared_per_block = 49152;
  int shared_per_block_optin = 65536;
  int mp_count = 0;  // 0: one per worker
  int workers = 0;   // 0: std::thread::hardware_concurrency()
  long long global_mem_mb = 0;  // 0: the machine's memory
  int fiber_stack_kb = 64;
  int lanes = 0;  // 0: the widest lane group this CPU runs
  unsigned delay_us = 0;
  bool report = false;
  bool profile = false;
  std::string fail;  // as TQ_CPUDEV_FAIL
};

// The settings as the environment gives them (messages on standard error
// for values that are not understood; those keep their defaults).
cpudev_knobs cpudev_knobs_from_env();

// Waits for all queued work, then starts the device anew with these
// settings: no streams, no allocations (live ones are released), no pending
// or sticky error, fresh call counters for the failures.  For tests only.
void cpudev_reset_knobs_for_tests(const cpudev_knobs &knobs);

// The settings in force.
cpudev_knobs cpudev_current_knobs();

// True when kernels of this CPU run in lane groups of `lanes` threads (1,
// the scalar path, always does).
bool cpudev_has_lane_width(unsigned lanes);

// A gate holds back a stream: every operation issued to the stream after
// the gate waits until the gate is opened.  For tests only.
struct cpudev_gate;
cpudev_gate *cpudev_hold_stream(cudaStream_t stream);
void cpudev_open_gate(cpudev_gate *gate);

// Created and not destroyed streams; device and pinned host allocations.
int cpudev_live_streams();
int cpudev_live_allocations();

#endif  // TQ_CPUDEVICE_KNOBS_H
