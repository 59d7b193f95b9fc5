// Running the blocks of a kernel on one worker: a plain loop over the
// block's thread groups, or all its groups as fibers that meet at barriers.
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <boost/context/detail/fcontext.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "internal.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define TQ_CPUDEV_ASAN 1
#else
#define TQ_CPUDEV_ASAN 0
#endif

namespace tq_cpudev {

namespace {

namespace ctx = boost::context::detail;

struct kernel_trap {
  cudaError_t code;
};

enum fiber_state { RUNNABLE, AT_BLOCK_BARRIER, AT_WARP_BARRIER, FINISHED };

// One thread group of the block.
struct fiber {
  ctx::fcontext_t context = nullptr;
  void *fake_stack = nullptr;  // AddressSanitizer's record of the stack left
  group_ctx group{};
  unsigned warp = 0;
  fiber_state state = RUNNABLE;
};

}  // namespace

// The block that a worker runs as fibers, one per thread group.
struct block_run {
  std::vector<fiber> *fibers = nullptr;
  unsigned n = 0;
  unsigned live = 0;
  unsigned block_arrived = 0;
  std::vector<unsigned> warp_live;
  std::vector<unsigned> warp_arrived;
  unsigned cur = 0;
  ctx::fcontext_t scheduler = nullptr;
  ctx::fcontext_t discarded = nullptr;  // contexts of fibers that will not run again
  group_entry_t entry = nullptr;
  const void *args = nullptr;
  unsigned groups_per_warp = 1;
  cudaError_t fault = cudaSuccess;
  // stacks, for AddressSanitizer's view of the switches
  char *const *stacks = nullptr;
  size_t stack_size = 0;
  void *worker_stack = nullptr;
  size_t worker_stack_size = 0;
  void *worker_fake_stack = nullptr;
};

namespace {

// Tells AddressSanitizer about a switch of stacks (nothing in other
// builds).  `save` is null when the fiber left will not run again.
inline void leaving(void **save, const void *bottom, size_t size) {
#if TQ_CPUDEV_ASAN
  __sanitizer_start_switch_fiber(save, bottom, size);
#else
  (void)save, (void)bottom, (void)size;
#endif
}
inline void arrived(void *saved) {
#if TQ_CPUDEV_ASAN
  __sanitizer_finish_switch_fiber(saved, nullptr, nullptr);
#else
  (void)saved;
#endif
}

// The block this worker runs as fibers.
__thread block_run *tl_run;

std::atomic<bool> warned_plain_barrier{false};
std::atomic<bool> warned_deadlock{false};

void warn_once(std::atomic<bool> &flag, const char *text) {
  if (!flag.exchange(true)) fprintf(stderr, "cpudevice: %s\n", text);
}

void release(block_run *b, fiber_state waiting, unsigned warp, bool whole_block) {
  std::vector<fiber> &f = *b->fibers;
  if (whole_block) {
    for (unsigned i = 0; i < b->n; ++i)
      if (f[i].state == waiting) f[i].state = RUNNABLE;
    b->block_arrived = 0;
  } else {
    unsigned first = warp * b->groups_per_warp;
    unsigned last = first + b->groups_per_warp < b->n ? first + b->groups_per_warp : b->n;
    for (unsigned i = first; i < last; ++i)
      if (f[i].state == waiting) f[i].state = RUNNABLE;
    b->warp_arrived[warp] = 0;
  }
}

// Leaves the running fiber for the next runnable one (round robin); comes
// back when this fiber is switched to again.  A finished fiber never comes
// back.
void switch_away(block_run *b) {
  std::vector<fiber> &f = *b->fibers;
  unsigned me = b->cur;
  bool finished = f[me].state == FINISHED;
  ctx::fcontext_t *slot = finished ? &b->discarded : &f[me].context;
  void **fake = finished ? nullptr : &f[me].fake_stack;
  for (unsigned step = 1; step <= b->n; ++step) {
    unsigned j = me + step;
    if (j >= b->n) j -= b->n;
    if (f[j].state != RUNNABLE) continue;
    if (j == me) return;
    b->cur = j;
    leaving(fake, b->stacks[j], b->stack_size);
    ctx::transfer_t t = ctx::jump_fcontext(f[j].context, slot);
    *static_cast<ctx::fcontext_t *>(t.data) = t.fctx;
    arrived(f[me].fake_stack);
    return;
  }
  // nobody can run: the block is complete, or its threads wait at barriers
  // that cannot be passed
  if (b->live != 0) {
    warn_once(warned_deadlock, "threads of a block wait at different barriers; the kernel is stopped");
    b->fault = cudaErrorLaunchFailure;
  }
  leaving(nullptr, b->worker_stack, b->worker_stack_size);
  ctx::jump_fcontext(b->scheduler, slot);
  std::abort();  // not reached: the scheduler does not resume a fiber
}

void fiber_main(ctx::transfer_t t) {
  *static_cast<ctx::fcontext_t *>(t.data) = t.fctx;
  arrived(nullptr);
  block_run *b = tl_run;
  try {
    b->entry((*b->fibers)[b->cur].group, b->args);
  } catch (const kernel_trap &e) {
    b->fault = e.code;
  } catch (...) {
    b->fault = cudaErrorLaunchFailure;
  }
  std::vector<fiber> &f = *b->fibers;
  fiber &me = f[b->cur];
  if (b->fault != cudaSuccess) {
    // a fault ends the whole block at once
    b->live = 0;
    leaving(nullptr, b->worker_stack, b->worker_stack_size);
    ctx::jump_fcontext(b->scheduler, &b->discarded);
  }
  me.state = FINISHED;
  b->live--;
  b->warp_live[me.warp]--;
  if (b->block_arrived != 0 && b->block_arrived == b->live) release(b, AT_BLOCK_BARRIER, 0, true);
  if (b->warp_arrived[me.warp] != 0 && b->warp_arrived[me.warp] == b->warp_live[me.warp])
    release(b, AT_WARP_BARRIER, me.warp, false);
  switch_away(b);
  std::abort();  // not reached: a finished fiber is never resumed
}

uint3 thread_coords(unsigned linear, dim3 block) {
  uint3 t;
  t.x = linear % block.x;
  t.y = (linear / block.x) % block.y;
  t.z = linear / (block.x * block.y);
  return t;
}

}  // namespace

struct worker_res {
  size_t stack_size = 0;
  size_t page = 4096;
  std::vector<char *> stacks;  // lowest usable address of each stack
  std::vector<std::pair<void *, size_t>> maps;
  std::vector<fiber> fibers;
  std::vector<unsigned char> dyn_shared;
  block_run run;
  std::vector<char> alt_stack;  // the signal stack of the worker
  char overflow_text[160];
};

namespace {

// A fiber that runs out of stack touches the guard page below it.  The
// handler (on the worker's signal stack) names the cause; then the default
// action ends the process, as it would have without the handler.
__thread worker_res *tl_worker;
std::atomic<bool> overflow_handler_tried{false};

void on_segv(int, siginfo_t *si, void *) {
  worker_res *w = tl_worker;
  if (w == nullptr) return;
  uintptr_t a = reinterpret_cast<uintptr_t>(si->si_addr);
  for (const auto &m : w->maps) {
    uintptr_t base = reinterpret_cast<uintptr_t>(m.first);
    if (a < base || a >= base + m.second) continue;
    if ((a - base) % (w->stack_size + w->page) < w->page) {
      ssize_t r = write(2, w->overflow_text, strlen(w->overflow_text));
      (void)r;
    }
  }
}

void install_overflow_handler() {
  if (overflow_handler_tried.exchange(true)) return;
  struct sigaction old;
  if (sigaction(SIGSEGV, nullptr, &old) != 0) return;
  // only where nobody else (a sanitizer, the program) handles SIGSEGV
  if ((old.sa_flags & SA_SIGINFO) != 0 || old.sa_handler != SIG_DFL) return;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = on_segv;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
}

}  // namespace

worker_res *worker_res_create(const cpudev_knobs &knobs) {
  worker_res *w = new worker_res;
  long ps = sysconf(_SC_PAGESIZE);
  if (ps > 0) w->page = static_cast<size_t>(ps);
  size_t kb = knobs.fiber_stack_kb > 0 ? static_cast<size_t>(knobs.fiber_stack_kb) : 64;
#if TQ_CPUDEV_ASAN
  kb *= 4;  // the sanitizer's frames are larger
#endif
  w->stack_size = (kb * 1024 + w->page - 1) / w->page * w->page;
  snprintf(w->overflow_text, sizeof w->overflow_text,
           "cpudevice: a thread of a TQ_LAUNCH_SYNC kernel overflowed its %zu KiB stack "
           "(TQ_CPUDEV_FIBER_STACK_KB sets the size)\n",
           w->stack_size / 1024);
  w->alt_stack.resize(64 * 1024);
  stack_t ss;
  ss.ss_sp = w->alt_stack.data();
  ss.ss_size = w->alt_stack.size();
  ss.ss_flags = 0;
  if (sigaltstack(&ss, nullptr) == 0) install_overflow_handler();
  tl_worker = w;
  size_t shared = knobs.shared_per_block_optin > knobs.shared_per_block ? knobs.shared_per_block_optin
                                                                       : knobs.shared_per_block;
  w->dyn_shared.assign(shared > 0 ? static_cast<size_t>(shared) + 64 : 64, 0);
  // the worker's own stack (made on the worker thread)
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &w->run.worker_stack, &w->run.worker_stack_size);
    pthread_attr_destroy(&attr);
  }
  return w;
}

void worker_res_destroy(worker_res *w) {
  stack_t ss;
  memset(&ss, 0, sizeof ss);
  ss.ss_flags = SS_DISABLE;
  sigaltstack(&ss, nullptr);
  tl_worker = nullptr;
  for (auto &m : w->maps) munmap(m.first, m.second);
  delete w;
}

namespace {

// Makes sure that n fiber stacks exist (each with a guard page below it).
bool ensure_stacks(worker_res *w, unsigned n) {
  if (w->stacks.size() >= n) return true;
  size_t more = n - w->stacks.size();
  size_t each = w->stack_size + w->page;
  size_t bytes = more * each;
  void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return false;
  w->maps.emplace_back(p, bytes);
  char *base = static_cast<char *>(p);
  for (size_t i = 0; i < more; ++i) {
    mprotect(base + i * each, w->page, PROT_NONE);
    w->stacks.push_back(base + i * each + w->page);
  }
  return true;
}

cudaError_t run_block_plain(const op &k, group_ctx g, unsigned threads) {
  cudaError_t fault = cudaSuccess;
  g.fault = &fault;
  try {
    for (unsigned first = 0; first < threads && fault == cudaSuccess; first += k.lanes) {
      g.first = first;
      g.count = threads - first < k.lanes ? threads - first : k.lanes;
      g.thread = thread_coords(first, k.block);
      k.entry(g, k.args.get());
    }
  } catch (const kernel_trap &e) {
    fault = e.code;
  } catch (...) {
    fault = cudaErrorLaunchFailure;
  }
  return fault;
}

cudaError_t run_block_fibers(worker_res *w, const op &k, const group_ctx &g, unsigned threads) {
  const unsigned groups = (threads + k.lanes - 1) / k.lanes;
  if (!ensure_stacks(w, groups)) return cudaErrorLaunchOutOfResources;
  if (w->fibers.size() < groups) w->fibers.resize(groups);
  block_run &b = w->run;
  b.fibers = &w->fibers;
  b.n = groups;
  b.live = groups;
  b.block_arrived = 0;
  // a lane group never spans two warps: the lane widths divide the warp size
  b.groups_per_warp = k.lanes >= 32 ? 1 : 32 / k.lanes;
  const unsigned warps = (groups + b.groups_per_warp - 1) / b.groups_per_warp;
  b.warp_live.assign(warps, b.groups_per_warp);
  if (groups % b.groups_per_warp) b.warp_live[warps - 1] = groups % b.groups_per_warp;
  b.warp_arrived.assign(warps, 0);
  b.cur = 0;
  b.entry = k.entry;
  b.args = k.args.get();
  b.fault = cudaSuccess;
  for (unsigned i = 0; i < groups; ++i) {
    fiber &f = w->fibers[i];
    f.context = ctx::make_fcontext(w->stacks[i] + w->stack_size, w->stack_size, fiber_main);
    f.group = g;
    f.group.first = i * k.lanes;
    f.group.count = threads - f.group.first < k.lanes ? threads - f.group.first : k.lanes;
    f.group.thread = thread_coords(f.group.first, k.block);
    f.group.run = &b;
    f.group.fault = &b.fault;
    f.warp = i / b.groups_per_warp;
    f.state = RUNNABLE;
  }
  b.stacks = w->stacks.data();
  b.stack_size = w->stack_size;
  tl_run = &b;
  leaving(&b.worker_fake_stack, b.stacks[0], b.stack_size);
  ctx::transfer_t t = ctx::jump_fcontext(w->fibers[0].context, &b.scheduler);
  *static_cast<ctx::fcontext_t *>(t.data) = t.fctx;
  arrived(b.worker_fake_stack);
  tl_run = nullptr;
  return b.fault;
}

}  // namespace

cudaError_t run_block(worker_res *w, const op &k, uint64_t block_index) {
  uint64_t gx = k.grid.x, gy = k.grid.y;
  group_ctx g{};
  g.block_idx.x = static_cast<unsigned>(block_index % gx);
  g.block_idx.y = static_cast<unsigned>((block_index / gx) % gy);
  g.block_idx.z = static_cast<unsigned>(block_index / (gx * gy));
  g.block_dim = k.block;
  g.grid_dim = k.grid;
  g.run = nullptr;
  // aligned as the GPU's shared memory
  uintptr_t base = reinterpret_cast<uintptr_t>(w->dyn_shared.data());
  g.dynamic_shared = reinterpret_cast<void *>((base + 63) & ~static_cast<uintptr_t>(63));
  const unsigned threads = k.block.x * k.block.y * k.block.z;
  if (k.sync && threads > k.lanes) return run_block_fibers(w, k, g, threads);
  return run_block_plain(k, g, threads);
}

namespace {

// A barrier of a block that runs without fibers: harmless when the block is
// one group (its threads reach it together), a fault otherwise.
void plain_barrier(const group_ctx &g, const char *text) {
  if (g.count >= g.block_dim.x * g.block_dim.y * g.block_dim.z) return;
  warn_once(warned_plain_barrier, text);
  *g.fault = cudaErrorLaunchFailure;
}

}  // namespace

void sync_block(const group_ctx &g) {
  __asm__ __volatile__("" ::: "memory");
  block_run *b = g.run;
  if (b == nullptr) {
    plain_barrier(g, "a block barrier in a kernel launched with TQ_LAUNCH; the kernel is stopped");
    return;
  }
  fiber &me = (*b->fibers)[b->cur];
  me.state = AT_BLOCK_BARRIER;
  if (++b->block_arrived == b->live) release(b, AT_BLOCK_BARRIER, 0, true);
  switch_away(b);
  __asm__ __volatile__("" ::: "memory");
}

void sync_warp(const group_ctx &g) {
  __asm__ __volatile__("" ::: "memory");
  block_run *b = g.run;
  if (b == nullptr) {
    plain_barrier(g, "a warp barrier in a kernel launched with TQ_LAUNCH; the kernel is stopped");
    return;
  }
  fiber &me = (*b->fibers)[b->cur];
  me.state = AT_WARP_BARRIER;
  if (++b->warp_arrived[me.warp] == b->warp_live[me.warp]) release(b, AT_WARP_BARRIER, me.warp, false);
  switch_away(b);
  __asm__ __volatile__("" ::: "memory");
}

void trap() { throw kernel_trap{cudaErrorIllegalInstruction}; }

void kernel_called_directly(const char *name) {
  fprintf(stderr, "cpudevice: kernel %s was called as a function; kernels are launched (TQ_LAUNCH)\n", name);
  abort();
}

void reset_warnings() {
  warned_plain_barrier = false;
  warned_deadlock = false;
}

}  // namespace tq_cpudev
