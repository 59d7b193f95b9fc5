// Inner parts of the CPU device, shared by its own sources only.
#ifndef TQ_CPUDEVICE_INTERNAL_H
#define TQ_CPUDEVICE_INTERNAL_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <xmmintrin.h>

#include "cpudevice.h"
#include "cpudevice_knobs.h"

struct cpudev_gate;

namespace tq_cpudev {

// The device's lock: it tries a while before it sleeps, since it is held
// only for short bookkeeping and many workers ask for it at once; an
// unlock then seldom has a sleeper to wake.
class device_mutex {
 public:
  void lock() {
    for (int i = 0; i < 256; i++) {
      if (m_.try_lock()) return;
      _mm_pause();
    }
    m_.lock();
  }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }

 private:
  std::mutex m_;
};
typedef std::unique_lock<device_mutex> device_lock;

// One operation of a stream.
struct op {
  enum kind_t { KERNEL, COPY, MEMSET, MARKER, GATE };
  kind_t kind = MARKER;
  uint64_t seq = 0;
  CUstream_st *stream = nullptr;

  // KERNEL
  const void *kernel = nullptr;
  group_entry_t entry = nullptr;  // the body, for groups of `lanes` threads
  unsigned lanes = 1;
  std::shared_ptr<const void> args;
  dim3 grid, block;
  size_t shmem = 0;
  bool sync = false;
  uint64_t total_blocks = 0;
  // first block not yet handed out: a worker done with its share claims the
  // next one of the same kernel without the device's lock
  std::atomic<uint64_t> next_block{0};
  uint64_t blocks_done = 0;  // blocks finished (or skipped)
  bool started = false;
  // for the profile: when the first block started, the workers' time in it
  std::chrono::steady_clock::time_point first_start;
  uint64_t busy_ns = 0;

  // COPY, MEMSET
  void *dst = nullptr;
  const void *src = nullptr;
  size_t count = 0;
  int value = 0;
  bool claimed = false;

  // GATE
  bool open = false;

  // a fault of this operation (sticky); workers claiming shares without the
  // device's lock read it to skip the rest of a faulted kernel
  std::atomic<cudaError_t> fault{cudaSuccess};
  bool done = false;
};

}  // namespace tq_cpudev

struct CUstream_st {
  std::deque<std::shared_ptr<tq_cpudev::op>> queue;
  bool legacy = false;       // the default stream
  bool nonblocking = false;  // not ordered against the default stream
  bool destroyed = false;
};

struct cpudev_gate {
  std::shared_ptr<tq_cpudev::op> op;
};

namespace tq_cpudev {

// Everything the device holds; one instance, never destroyed (workers may
// still run while the process ends).
struct device_state {
  device_mutex m;
  std::condition_variable_any work_cv;  // workers wait for work
  std::condition_variable_any done_cv;  // the host waits for completions
  cpudev_knobs knobs;
  int workers = 1;
  int mp_count = 1;
  unsigned lanes = 1;  // the widest lane group a launch may use
  int clock_khz = 2000000;
  size_t global_mem = 0;

  std::vector<std::thread> threads;
  std::atomic<bool> shutdown{false};
  std::atomic<bool> exited{false};  // the process is ending: no more work runs
  std::atomic<int> running{0};
  unsigned epoch = 0;  // bumped when the workers are restarted

  CUstream_st legacy;
  std::vector<CUstream_st *> streams;  // created ones, destroyed ones still draining included
  std::set<CUstream_st *> live_streams;
  uint64_t seq = 0;
  size_t rotate = 0;
  int host_waiters = 0;  // host threads in wait_done/wait_idle
  int sleeping_workers = 0;
  std::atomic<int> spinning_workers{0};
  // bumped at every change that can give a worker work or end a host wait,
  // so that waiters can watch it without the lock before they sleep
  std::atomic<uint64_t> progress{0};

  // TQ_CPUDEV_PROFILE: per kernel, launches, blocks, the time from the
  // first block's start to the last one's end, and the workers' time in it
  struct kernel_profile {
    uint64_t launches = 0, blocks = 0, span_ns = 0, busy_ns = 0;
  };
  std::map<const void *, kernel_profile> profile;

  std::map<uintptr_t, size_t> device_allocs;
  std::map<uintptr_t, size_t> host_allocs;
  std::map<const void *, int> dyn_shared_optin;

  int current_device = 0;
  unsigned device_flags = 0;
  std::atomic<int> pending{cudaSuccess};
  std::atomic<int> sticky{cudaSuccess};

  struct failure {
    std::string kind;
    long long n;  // 0: every call
    int code;
  };
  std::vector<failure> failures;
  std::map<std::string, long long> calls;
};

device_state &dev();
// Starts the device at the first call (settings, workers); false when the
// device cannot be used at all (never for the CPU device's own reasons).
void ensure_started();
// The injected failure of this call of `kind`, or cudaSuccess.
cudaError_t injected(const char *kind);
// Parses TQ_CPUDEV_FAIL; messages for bad entries.
std::vector<device_state::failure> parse_failures(const std::string &list);

// Queues an operation (the lock is held by the caller).
void enqueue(device_lock &lk, CUstream_st *stream, std::shared_ptr<op> o);
// Something a waiter may be waiting for has happened: as many sleeping
// workers wake as the new work can use beside the spinning ones (`wanted`
// in all), and the host waiters.
void announce(device_state &d, unsigned wanted);
// Waits until the operation has completed (the lock is held).
void wait_done(device_lock &lk, const std::shared_ptr<op> &o);
// Waits until every queue is empty (the lock is held).
void wait_idle(device_lock &lk);
// Lets all queued work finish (opening gates), then releases every stream
// and allocation and clears the errors.
void reset_state(device_lock &lk);
// Stops the workers and starts them anew (settings may have changed).
void restart_workers(device_lock &lk);

// Worker side: per-worker resources and the runners of one block.
struct worker_res;
worker_res *worker_res_create(const cpudev_knobs &knobs);
void worker_res_destroy(worker_res *w);
// The warnings about misused barriers are given once per reset.
void reset_warnings();
// Runs one block of a kernel to completion; the result is a fault, if any.
cudaError_t run_block(worker_res *w, const op &k, uint64_t block_index);

// The registered forms of kernels.
struct kernel_form {
  group_entry_t entry = nullptr;
  unsigned lanes = 0;
};
// The widest form of `kernel` for groups of at most `lanes` threads; a form
// with no entry when the kernel is not registered.  Lane forms serve only
// one-dimensional blocks.
kernel_form find_kernel_form(const void *kernel, unsigned lanes, bool one_dimensional);
// The widest lane group registered for any kernel (1 without lane forms).
unsigned widest_registered_lanes();
// The name a kernel was registered with ("?" for none).
const char *kernel_name(const void *kernel);

}  // namespace tq_cpudev

#endif  // TQ_CPUDEVICE_INTERNAL_H
