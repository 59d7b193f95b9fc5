// The device's queues and the pool of worker threads that advances them.
//
// Every stream is a FIFO; only the operation at the head of a stream runs.
// The default stream (legacy semantics) is ordered against the blocking
// streams: its operation waits for everything issued before it, and later
// operations on any blocking stream wait for it.  Workers take the blocks of
// a kernel in shares that shrink as the kernel nears its end, so one kernel
// spreads over the whole pool and its last blocks finish together.
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "internal.h"

namespace tq_cpudev {

device_state &dev() {
  // never destroyed: workers may outlive the static destructors
  static device_state *d = new device_state;
  return *d;
}

namespace {

std::once_flag start_once;
bool knobs_set_by_test = false;

bool parse_int(const char *name, long long lo, long long hi, long long &out) {
  const char *v = getenv(name);
  if (v == nullptr || *v == '\0') return false;
  char *end = nullptr;
  errno = 0;
  long long x = strtoll(v, &end, 10);
  if (errno != 0 || end == v || *end != '\0' || x < lo || x > hi) {
    fprintf(stderr, "cpudevice: ignoring %s=\"%s\" (expected a number from %lld to %lld)\n", name, v, lo, hi);
    return false;
  }
  out = x;
  return true;
}

int cpu_clock_khz() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 7, "cpu MHz") != 0) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) break;
    double mhz = atof(line.c_str() + colon + 1);
    if (mhz > 100.0 && mhz < 100000.0) return static_cast<int>(mhz * 1000.0);
    break;
  }
  return 2000000;
}

void worker_main(unsigned epoch);

void start_workers(device_state &d) {
  const cpudev_knobs &k = d.knobs;
  unsigned hw = std::thread::hardware_concurrency();
  d.workers = k.workers > 0 ? k.workers : (hw > 0 ? static_cast<int>(hw) : 1);
  d.lanes = k.lanes > 0 ? static_cast<unsigned>(k.lanes) : widest_registered_lanes();
  d.mp_count = k.mp_count > 0 ? k.mp_count : d.workers;
  d.shutdown = false;
  // the program's signal handler must run on the host thread
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  for (int i = 0; i < d.workers; ++i) {
    d.running++;
    d.threads.emplace_back(worker_main, d.epoch);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Stops the workers; true when all of them have ended within the time.
bool stop_workers(device_state &d, device_lock *lk, int wait_ms) {
  d.shutdown = true;
  d.work_cv.notify_all();
  if (lk) lk->unlock();
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  while (d.running.load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  bool all = d.running.load() == 0;
  for (auto &t : d.threads) {
    if (all)
      t.join();
    else
      t.detach();
  }
  d.threads.clear();
  if (lk) lk->lock();
  return all;
}

void report_at_exit(device_state &d) {
  if (d.knobs.profile) {
    fprintf(stderr, "cpudevice profile (%d workers): kernel, launches, blocks, seconds running, worker-seconds, "
                    "mean workers busy\n",
            d.workers);
    for (const auto &p : d.profile) {
      const device_state::kernel_profile &k = p.second;
      fprintf(stderr, "  %-22s %8llu %10llu %9.3f %9.3f %6.2f\n", kernel_name(p.first),
              static_cast<unsigned long long>(k.launches), static_cast<unsigned long long>(k.blocks),
              k.span_ns * 1e-9, k.busy_ns * 1e-9, k.span_ns ? static_cast<double>(k.busy_ns) / k.span_ns : 0.0);
    }
  }
  if (!d.knobs.report) return;
  fprintf(stderr, "cpudevice: %d live streams, %zu live allocations\n", static_cast<int>(d.live_streams.size()),
          d.device_allocs.size() + d.host_allocs.size());
}

void at_exit() {
  device_state &d = dev();
  // the host thread may have been interrupted while it held the lock (an
  // exit() from a signal handler): do not wait for it for ever
  device_lock lk(d.m, std::defer_lock);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (!lk.try_lock() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  d.epoch++;
  d.exited = true;
  if (lk.owns_lock()) {
    stop_workers(d, &lk, 2000);
    report_at_exit(d);
  } else {
    stop_workers(d, nullptr, 200);
  }
}

void apply_knobs(device_state &d, const cpudev_knobs &k) {
  d.knobs = k;
  d.failures = parse_failures(k.fail);
  d.calls.clear();
  d.clock_khz = cpu_clock_khz();
  long pages = sysconf(_SC_PHYS_PAGES), ps = sysconf(_SC_PAGESIZE);
  d.global_mem = k.global_mem_mb > 0 ? static_cast<size_t>(k.global_mem_mb) << 20
                                     : (pages > 0 && ps > 0 ? static_cast<size_t>(pages) * ps : size_t(8) << 30);
}

bool stream_ready(const device_state &d, const op &o) {
  const CUstream_st *s = o.stream;
  if (s->nonblocking) return true;
  if (s->legacy) {
    for (const CUstream_st *t : d.streams)
      if (!t->nonblocking && !t->queue.empty() && t->queue.front()->seq < o.seq) return false;
    return true;
  }
  return d.legacy.queue.empty() || d.legacy.queue.front()->seq > o.seq;
}

// How long a worker without work, and a host thread that waits, watch for
// progress before they sleep: a kernel or a wait that follows within that
// time starts at once instead of after a wake-up.  The host watches longer:
// the GPU sieve's chain of a class waits for four launches of a few hundred
// microseconds each, and a wake-up on a busy pool costs tens of them.
const auto kWorkerSpin = std::chrono::microseconds(500);
const auto kHostSpin = std::chrono::microseconds(1000);

// A worker's claim of a kernel's blocks is this fraction of what is left,
// divided by the worker count (and one block at least).
const uint64_t kClaimsPerWorker = 2;

// Watches d.progress without the lock until it moves past `seen` or the
// time is up; true when it moved.
bool watch_progress(device_state &d, device_lock &lk, uint64_t seen,
                    std::chrono::microseconds limit) {
  lk.unlock();
  const auto until = std::chrono::steady_clock::now() + limit;
  bool moved = false;
  for (int i = 0;; i++) {
    if (d.progress.load(std::memory_order_acquire) != seen) {
      moved = true;
      break;
    }
    if ((i & 127) == 127) {
      if (std::chrono::steady_clock::now() >= until) break;
      // a watcher gives way to any thread that waits for a core (the host's
      // thread first of all)
      sched_yield();
    }
    _mm_pause();
  }
  lk.lock();
  return moved;
}

// Workers an operation can keep busy.
unsigned useful_workers(const device_state &d, const op &o) {
  if (o.kind != op::KERNEL) return 1;
  return o.total_blocks < static_cast<uint64_t>(d.workers) ? static_cast<unsigned>(o.total_blocks)
                                                            : static_cast<unsigned>(d.workers);
}

void complete(device_state &d, op &o) {
  CUstream_st *s = o.stream;
  o.done = true;
  if (o.kind == op::KERNEL && d.knobs.profile) {
    device_state::kernel_profile &k = d.profile[o.kernel];
    k.launches++;
    k.blocks += o.total_blocks;
    if (o.started)
      k.span_ns += static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - o.first_start)
              .count());
    k.busy_ns += o.busy_ns;
  }
  const cudaError_t fault = o.fault.load();
  if (fault != cudaSuccess) {
    int none = cudaSuccess;
    d.sticky.compare_exchange_strong(none, fault);
  }
  // the head of its stream is this operation; the next one may run now
  s->queue.pop_front();
  const unsigned wanted = s->queue.empty() ? 1u : useful_workers(d, *s->queue.front());
  if (s->destroyed && s->queue.empty()) {
    for (size_t i = 0; i < d.streams.size(); ++i)
      if (d.streams[i] == s) {
        d.streams.erase(d.streams.begin() + i);
        break;
      }
    delete s;
  }
  announce(d, wanted);
}

// A piece of work handed to a worker.
struct task {
  std::shared_ptr<op> o;
  uint64_t first = 0, last = 0;  // blocks [first, last) of a kernel
};

// Claims the next share of a kernel's blocks into t, with or without the
// device's lock; false when every block is handed out.  A share is a part
// of what is left, so that claims are few while much is left and single
// blocks at the end, where a large share would keep the others waiting for
// one worker.
bool claim_share(const device_state &d, op &o, task *t) {
  uint64_t first = o.next_block.load(std::memory_order_relaxed);
  for (;;) {
    if (first >= o.total_blocks) return false;
    const uint64_t share = (o.total_blocks - first) / (static_cast<uint64_t>(d.workers) * kClaimsPerWorker);
    const uint64_t last = first + (share > 0 ? share : 1);
    if (o.next_block.compare_exchange_weak(first, last, std::memory_order_relaxed)) {
      t->first = first;
      t->last = last;
      return true;
    }
  }
}

// Finds the next piece of work and, when `t` is given, takes it.
bool find_work(device_state &d, task *t) {
  size_t n = d.streams.size() + 1;
  for (size_t i = 0; i < n; ++i) {
    size_t idx = (d.rotate + i) % n;
    CUstream_st *s = idx == 0 ? &d.legacy : d.streams[idx - 1];
    if (s->queue.empty()) continue;
    std::shared_ptr<op> o = s->queue.front();
    if (!stream_ready(d, *o)) continue;
    if (o->kind == op::GATE) {
      if (!o->open) continue;
      complete(d, *o);  // the streams have changed: look again
      return find_work(d, t);
    }
    if (o->kind == op::KERNEL ? o->next_block.load(std::memory_order_relaxed) >= o->total_blocks : o->claimed)
      continue;
    if (t == nullptr) return true;
    if (o->kind == op::KERNEL) {
      if (!o->started) {
        o->started = true;
        if (d.knobs.profile) o->first_start = std::chrono::steady_clock::now();
        cudaError_t e = injected("Kernel");
        if (e != cudaSuccess) o->fault = e;
      }
      if (!claim_share(d, *o, t)) continue;
    } else {
      o->claimed = true;
    }
    t->o = o;
    d.rotate = idx + 1;
    return true;
  }
  return false;
}

cudaError_t execute(worker_res *w, task &t, bool skip) {
  op &o = *t.o;
  switch (o.kind) {
    case op::KERNEL:
      for (uint64_t b = t.first; b < t.last && !skip; ++b) {
        cudaError_t e = run_block(w, o, b);
        if (e != cudaSuccess) return e;
      }
      break;
    case op::COPY:
      if (!skip) std::memmove(o.dst, o.src, o.count);
      break;
    case op::MEMSET:
      if (!skip) std::memset(o.dst, o.value, o.count);
      break;
    default:
      break;
  }
  return cudaSuccess;
}

void worker_main(unsigned epoch) {
  // IEEE arithmetic: round to nearest, no flushing of denormals
  _mm_setcsr(_mm_getcsr() & ~(0x8000u | 0x0040u | 0x6000u));
  device_state &d = dev();
  worker_res *w = nullptr;
  device_lock lk(d.m);
  w = worker_res_create(d.knobs);
  unsigned delay = d.knobs.delay_us;
  while (!d.shutdown && d.epoch == epoch) {
    task t;
    if (!find_work(d, &t)) {
      const uint64_t seen = d.progress.load();
      d.spinning_workers++;
      const bool moved = watch_progress(d, lk, seen, kWorkerSpin);
      d.spinning_workers--;
      if (moved) continue;
      d.sleeping_workers++;
      d.work_cv.wait(lk, [&] { return d.progress.load() != seen || d.shutdown || d.epoch != epoch; });
      d.sleeping_workers--;
      continue;
    }
    // more of it to do and nobody watching: a sleeping worker takes a share
    if (d.sleeping_workers > 0 && d.spinning_workers.load() == 0 && find_work(d, nullptr)) d.work_cv.notify_one();
    lk.unlock();
    const bool timed = d.knobs.profile && t.o->kind == op::KERNEL;
    const auto t0 = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point();
    cudaError_t fault;
    uint64_t blocks = 0;
    // this share, then more shares of the same kernel while it has blocks
    // left; a fault ends the kernel (its other blocks are skipped), and after
    // a sticky fault nothing runs any more
    do {
      const bool skip = t.o->fault.load(std::memory_order_relaxed) != cudaSuccess || d.sticky.load() != cudaSuccess;
      fault = execute(w, t, skip);
      blocks += t.last - t.first;
    } while (t.o->kind == op::KERNEL && fault == cudaSuccess && claim_share(d, *t.o, &t));
    bool last = true;
    if (t.o->kind == op::KERNEL) {
      lk.lock();
      if (timed)
        t.o->busy_ns += static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0).count());
      cudaError_t none = cudaSuccess;
      if (fault != cudaSuccess) t.o->fault.compare_exchange_strong(none, fault);
      t.o->blocks_done += blocks;
      last = t.o->blocks_done == t.o->total_blocks;
      lk.unlock();
    }
    if (last && delay > 0) std::this_thread::sleep_for(std::chrono::microseconds(delay));
    lk.lock();
    if (last) complete(d, *t.o);
  }
  lk.unlock();
  worker_res_destroy(w);
  d.running--;
}

}  // namespace

void ensure_started() {
  std::call_once(start_once, [] {
    device_state &d = dev();
    device_lock lk(d.m);
    d.legacy.legacy = true;
    if (!knobs_set_by_test) apply_knobs(d, cpudev_knobs_from_env());
    start_workers(d);
    atexit(at_exit);
  });
}

cudaError_t injected(const char *kind) {
  device_state &d = dev();
  if (d.failures.empty()) return cudaSuccess;
  long long n = ++d.calls[kind];
  for (const auto &f : d.failures)
    if (f.kind == kind && (f.n == 0 || f.n == n)) return static_cast<cudaError_t>(f.code);
  return cudaSuccess;
}

std::vector<device_state::failure> parse_failures(const std::string &list) {
  static const char *const kinds[] = {"StreamCreate", "StreamDestroy", "StreamQuery", "StreamSynchronize",
                                      "HostAlloc", "FreeHost", "Malloc", "Free", "Memcpy", "MemcpyAsync",
                                      "Memset", "MemsetAsync", "Launch", "Kernel", "GetDeviceProperties",
                                      "SetDevice", "GetDeviceCount", "DeviceSynchronize", "SetDeviceFlags",
                                      "DeviceSetCacheConfig", "DeviceGetAttribute", "FuncSetAttribute"};
  std::vector<device_state::failure> out;
  size_t pos = 0;
  while (pos < list.size()) {
    size_t comma = list.find(',', pos);
    std::string item = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    pos = comma == std::string::npos ? list.size() : comma + 1;
    if (item.empty()) continue;
    size_t c1 = item.find(':'), c2 = c1 == std::string::npos ? c1 : item.find(':', c1 + 1);
    bool ok = c2 != std::string::npos;
    device_state::failure f;
    if (ok) {
      f.kind = item.substr(0, c1);
      ok = false;
      for (const char *k : kinds) ok = ok || f.kind == k;
      std::string n = item.substr(c1 + 1, c2 - c1 - 1), code = item.substr(c2 + 1);
      char *end = nullptr;
      if (n == "*") {
        f.n = 0;
      } else {
        f.n = strtoll(n.c_str(), &end, 10);
        ok = ok && !n.empty() && *end == '\0' && f.n > 0;
      }
      long c = strtol(code.c_str(), &end, 10);
      ok = ok && !code.empty() && *end == '\0' && c > 0 && c < 100000;
      f.code = static_cast<int>(c);
    }
    if (ok)
      out.push_back(f);
    else
      fprintf(stderr, "cpudevice: ignoring TQ_CPUDEV_FAIL entry \"%s\" (expected Kind:n:code, n a call number or *)\n",
              item.c_str());
  }
  return out;
}

void enqueue(device_lock &, CUstream_st *stream, std::shared_ptr<op> o) {
  device_state &d = dev();
  CUstream_st *s = stream ? stream : &d.legacy;
  o->stream = s;
  o->seq = ++d.seq;
  const unsigned wanted = useful_workers(d, *o);
  s->queue.push_back(std::move(o));
  announce(d, wanted);
}

void announce(device_state &d, unsigned wanted) {
  d.progress.fetch_add(1, std::memory_order_release);
  int wake = static_cast<int>(wanted) - d.spinning_workers.load();
  if (wake > d.sleeping_workers) wake = d.sleeping_workers;
  for (int i = 0; i < wake; i++) d.work_cv.notify_one();
  if (d.host_waiters > 0) d.done_cv.notify_all();
}

namespace {

// The host waits until ready() holds (the lock is held): it watches for
// progress while some comes within kHostSpin, then sleeps.
template <class Ready>
void host_wait(device_lock &lk, Ready ready) {
  device_state &d = dev();
  for (uint64_t seen = d.progress.load(); !ready(); seen = d.progress.load())
    if (!watch_progress(d, lk, seen, kHostSpin)) break;
  d.host_waiters++;
  d.done_cv.wait(lk, ready);
  d.host_waiters--;
}

}  // namespace

void wait_done(device_lock &lk, const std::shared_ptr<op> &o) {
  host_wait(lk, [&] { return o->done; });
}

void wait_idle(device_lock &lk) {
  device_state &d = dev();
  host_wait(lk, [&] {
    if (!d.legacy.queue.empty()) return false;
    for (CUstream_st *s : d.streams)
      if (!s->queue.empty()) return false;
    return true;
  });
}

void reset_state(device_lock &lk) {
  device_state &d = dev();
  // open every gate left closed, then let the queues drain
  auto open_all = [&](CUstream_st *s) {
    for (auto &o : s->queue)
      if (o->kind == op::GATE) o->open = true;
  };
  open_all(&d.legacy);
  for (CUstream_st *s : d.streams) open_all(s);
  announce(d, static_cast<unsigned>(d.workers));
  wait_idle(lk);
  for (CUstream_st *s : d.streams) delete s;
  d.streams.clear();
  d.live_streams.clear();
  for (auto &a : d.device_allocs) free(reinterpret_cast<void *>(a.first));
  for (auto &a : d.host_allocs) free(reinterpret_cast<void *>(a.first));
  d.device_allocs.clear();
  d.host_allocs.clear();
  d.dyn_shared_optin.clear();
  d.device_flags = 0;
  d.pending = cudaSuccess;
  d.sticky = cudaSuccess;
  reset_warnings();
}

void restart_workers(device_lock &lk) {
  device_state &d = dev();
  d.epoch++;
  stop_workers(d, &lk, 10000);
  start_workers(d);
}

}  // namespace tq_cpudev

using namespace tq_cpudev;

cpudev_knobs cpudev_knobs_from_env() {
  cpudev_knobs k;
  long long v;
  if (parse_int("TQ_CPUDEV_DEVICE_COUNT", 0, 64, v)) k.device_count = static_cast<int>(v);
  if (parse_int("TQ_CPUDEV_DRIVER_VERSION", 0, 1000000, v)) k.driver_version = static_cast<int>(v);
  if (parse_int("TQ_CPUDEV_RUNTIME_VERSION", 0, 1000000, v)) k.runtime_version = static_cast<int>(v);
  if (parse_int("TQ_CPUDEV_MAX_THREADS_PER_BLOCK", 1, 1024, v)) k.max_threads_per_block = static_cast<int>(v);
  if (parse_int("TQ_CPUDEV_SHARED_PER_MP", 0, 1 << 24, v)) k.shared_per_mp = static_cast<int>(v);
  if (parse_int("TQ_CPUDEV_SHARED_PER_BLOCK", 0, 1 << 24, v)) k.shared_per_block = static_cast<int>(v);
  if (parse_int("TQ_CPUDEV_SHARED_PER_BLOCK_OPTIN", 0, 1 << 24, v)) k.shared_per_block_optin = static_cast<int>(v);
  if (parse_int("TQ_CPUDEV_MP_COUNT", 1, 1 << 20, v)) k.mp_count = static_cast<int>(v);
  if (parse_int("TQ_CPUDEV_WORKERS", 1, 1024, v)) k.workers = static_cast<int>(v);
  if (parse_int("TQ_CPUDEV_GLOBAL_MEM_MB", 1, 1ll << 30, v)) k.global_mem_mb = v;
  if (parse_int("TQ_CPUDEV_FIBER_STACK_KB", 16, 1 << 20, v)) k.fiber_stack_kb = static_cast<int>(v);
  if (parse_int("TQ_CPUDEV_LANES", 1, 64, v)) k.lanes = static_cast<int>(v);
  if (parse_int("TQ_CPUDEV_DELAY_US", 0, 10000000, v)) k.delay_us = static_cast<unsigned>(v);
  if (parse_int("TQ_CPUDEV_REPORT", 0, 1, v)) k.report = v == 1;
  if (parse_int("TQ_CPUDEV_PROFILE", 0, 1, v)) k.profile = v == 1;
  if (const char *cc = getenv("TQ_CPUDEV_CC")) {
    int major = 0, minor = 0;
    char extra = 0;
    if (sscanf(cc, "%d.%d%c", &major, &minor, &extra) == 2 && major >= 1 && major < 100 && minor >= 0 && minor < 10) {
      k.cc_major = major;
      k.cc_minor = minor;
    } else {
      fprintf(stderr, "cpudevice: ignoring TQ_CPUDEV_CC=\"%s\" (expected major.minor, e.g. 7.5)\n", cc);
    }
  }
  if (const char *f = getenv("TQ_CPUDEV_FAIL")) k.fail = f;
  return k;
}

void cpudev_reset_knobs_for_tests(const cpudev_knobs &knobs) {
  device_state &d = dev();
  {
    device_lock lk(d.m);
    knobs_set_by_test = true;
  }
  ensure_started();
  device_lock lk(d.m);
  reset_state(lk);
  d.current_device = 0;
  apply_knobs(d, knobs);
  restart_workers(lk);
}

cpudev_knobs cpudev_current_knobs() {
  ensure_started();
  device_state &d = dev();
  std::lock_guard<device_mutex> g(d.m);
  return d.knobs;
}

cpudev_gate *cpudev_hold_stream(cudaStream_t stream) {
  ensure_started();
  device_state &d = dev();
  device_lock lk(d.m);
  if (stream != nullptr && d.live_streams.count(stream) == 0) return nullptr;
  cpudev_gate *g = new cpudev_gate;
  g->op = std::make_shared<op>();
  g->op->kind = op::GATE;
  enqueue(lk, stream, g->op);
  return g;
}

void cpudev_open_gate(cpudev_gate *gate) {
  if (gate == nullptr) return;
  device_state &d = dev();
  {
    std::lock_guard<device_mutex> g(d.m);
    gate->op->open = true;
    announce(d, static_cast<unsigned>(d.workers));
  }
  delete gate;
}

int cpudev_live_streams() {
  ensure_started();
  device_state &d = dev();
  std::lock_guard<device_mutex> g(d.m);
  return static_cast<int>(d.live_streams.size());
}

int cpudev_live_allocations() {
  ensure_started();
  device_state &d = dev();
  std::lock_guard<device_mutex> g(d.m);
  return static_cast<int>(d.device_allocs.size() + d.host_allocs.size());
}
