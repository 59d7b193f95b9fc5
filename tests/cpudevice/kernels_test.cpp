// Kernels on the CPU device: coordinates, barriers and shared memory,
// warp synchronisation and atomics.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "tests/support/cpu_device.h"

namespace {

// Runs small kernels on the CPU device and compares what they leave in device memory with results
// worked out by plain loops on the host. Kernels that use barriers are launched with
// TQ_LAUNCH_SYNC, except in the test that provokes a fault by not doing so. A test allocates,
// launches, reads the results back through fetch and frees; after an expected fault it resets the
// device and allocates again before going on. The three-word struct serves only as a launch
// argument passed by value.
struct int96_like {
  unsigned w0, w1, w2;
};

// Hillis-Steele inclusive prefix sum over a block of 256, in a static
// shared array; every step needs both barriers.
TQ_CPU_KERNEL(block_scan, (const unsigned *in, unsigned *out)) {
  // Indexed by thread number, so a launch with more than 256 threads per block would run past the
  // array.
  __shared__ unsigned s[256];
  unsigned t = th.tid();
  unsigned base = th.bid() * th.bdim();
  s[t] = in[base + t];
  // Every input must be stored before any thread reads a neighbour's slot.
  th.sync_block();
  for (unsigned off = 1; off < th.bdim(); off <<= 1) {
    unsigned v = t >= off ? s[t - off] : 0;
    // v has to be read before anyone updates s in this step. With inputs of 1, s[1] grows from 1
    // to 2 at off = 1; thread 2 must still see the 1 to get 2, not 3.
    th.sync_block();
    s[t] += v;
    // The next step reads at twice the distance and needs finished sums. Thread 5 covers inputs 4
    // to 5, then 2 to 5, then 0 to 5 at off = 1, 2 and 4.
    th.sync_block();
  }
  out[base + t] = s[t];
}

// The same with the dynamic shared buffer, each thread working on a pair.
TQ_CPU_KERNEL(block_scan_dynamic, (const unsigned *in, unsigned *out, unsigned n)) {
  // The size of s comes from the launch: the caller must pass n * sizeof(unsigned) bytes, and n
  // must be twice the block size for the pairs to cover all values.
  TQ_DYNAMIC_SHARED(th, unsigned, s);
  unsigned t = th.tid();
  unsigned base = th.bid() * n;
  s[2 * t] = in[base + 2 * t];
  s[2 * t + 1] = in[base + 2 * t + 1];
  th.sync_block();
  for (unsigned off = 1; off < n; off <<= 1) {
    // Both sources are read before the barrier because one may be the thread's own slot: at off =
    // 1 the odd element needs the old value of the even one beside it.
    unsigned a = 2 * t >= off ? s[2 * t - off] : 0;
    unsigned b = 2 * t + 1 >= off ? s[2 * t + 1 - off] : 0;
    th.sync_block();
    s[2 * t] += a;
    s[2 * t + 1] += b;
    th.sync_block();
  }
  out[base + 2 * t] = s[2 * t];
  out[base + 2 * t + 1] = s[2 * t + 1];
}

// Warp-level tree sum with __syncwarp only: each warp sums its 32 values.
TQ_CPU_KERNEL(warp_sums, (const unsigned *in, unsigned *out)) {
  __shared__ unsigned s[256];
  unsigned t = th.tid(), lane = t % 32;
  s[t] = in[th.bid() * th.bdim() + t];
  th.sync_warp();
  for (unsigned off = 16; off > 0; off >>= 1) {
    // The upper half of the active lanes feeds the lower half: lanes 0 to 15 add lanes 16 to 31,
    // then lanes 0 to 7 add lanes 8 to 15, until lane 0 holds the whole sum. Idle lanes take 0 and
    // stay in the loop so that the whole warp meets at the same barriers.
    unsigned v = lane < off ? s[t + off] : 0;
    th.sync_warp();
    if (lane < off) s[t] += v;
    th.sync_warp();
  }
  // One result per warp: with 256 threads a block has 8 warps, so thread 64 of block 1 writes
  // out[8 + 2].
  if (lane == 0) out[th.bid() * (th.bdim() / 32) + t / 32] = s[t];
}

// Threads leave early; the others still pass their barriers.
TQ_CPU_KERNEL(early_exit, (unsigned *out)) {
  __shared__ unsigned s[256];
  unsigned t = th.tid();
  if (t % 3 == 0) return;
  s[t] = t;
  // Threads 0, 3, 6 and so on have returned by now, so this wait ends only if the device stops
  // counting them.
  th.sync_block();
  unsigned partner = (t + 1) % 256;
  if (partner % 3 == 0) partner = (partner + 1) % 256;
  out[th.bid() * 256 + t] = s[partner];
}

// Thread 0 waits for its warp while the rest of that warp waits for the block, so neither barrier
// can ever fill.
TQ_CPU_KERNEL(mismatched_barriers, (unsigned *out)) {
  if (th.tid() == 0)
    th.sync_warp();
  else
    th.sync_block();
  out[th.tid()] = 1;
}

// Launched without fibers on purpose: the wait is a fault with 64 threads but passes with a single
// one.
TQ_CPU_KERNEL(barrier_in_plain_kernel, (unsigned *out)) {
  th.sync_block();
  out[th.tid()] = 1;
}

// The trap lies between two barriers, so when thread 100 stops, other threads of its block are
// suspended or have yet to run.
TQ_CPU_KERNEL(trap_in_fiber, (unsigned *out)) {
  th.sync_block();
  if (th.tid() == 100) __trap();
  th.sync_block();
  out[th.tid()] = 1;
}

TQ_CPU_KERNEL(coords, (uint3 *out)) {
  // Linear numbers with x running fastest. In a 3 x 2 x 2 grid of 4 x 3 x 2 blocks, block (2,1,1)
  // is 11 and thread (1,2,1) is 21, which gives entry 11 * 24 + 21 = 285.
  unsigned block = (th.block_idx().z * th.grid_dim().y + th.block_idx().y) * th.gdim() + th.bid();
  unsigned thread = (th.thread_idx().z * th.block_dim().y + th.thread_idx().y) * th.bdim() + th.tid();
  unsigned per_block = th.bdim() * th.block_dim().y * th.block_dim().z;
  out[2 * (block * per_block + thread)] = th.thread_idx();
  out[2 * (block * per_block + thread) + 1] = th.block_idx();
}

TQ_CPU_KERNEL(count_inc, (unsigned *counter, unsigned limit, unsigned *olds)) {
  unsigned i = th.bid() * th.bdim() + th.tid();
  // Each thread keeps the old value it was given in its own slot, so the host can check the full
  // set of them.
  olds[i] = atomicInc(counter, limit);
}

// The same increment between two barriers, so that atomics are also exercised by threads that get
// suspended and resumed.
TQ_CPU_KERNEL(count_inc_sync, (unsigned *counter, unsigned limit, unsigned *olds)) {
  th.sync_block();
  unsigned i = th.bid() * th.bdim() + th.tid();
  olds[i] = atomicInc(counter, limit);
  th.sync_block();
}

TQ_CPU_KERNEL(sum_args, (unsigned long long *out, int96_like a, unsigned char c, long long d, float f)) {
  // The float is truncated by the cast, so 2.5 adds 2.
  out[0] = a.w0 + a.w1 + a.w2 + c + static_cast<unsigned long long>(d) + static_cast<unsigned long long>(f);
}

template <class T>
std::vector<T> fetch(const T *d, size_t n) {
  std::vector<T> h(n);
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function that returns one.
  EXPECT_EQ(cudaMemcpy(h.data(), d, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
  return h;
}

// The caller owns the returned device memory and releases it with cudaFree.
template <class T>
T *upload(const std::vector<T> &h) {
  T *d = nullptr;
  EXPECT_EQ(cudaMalloc(&d, h.size() * sizeof(T)), cudaSuccess);
  EXPECT_EQ(cudaMemcpy(d, h.data(), h.size() * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  return d;
}

using Kernels = CpuDevice;

TEST_F(Kernels, BlockScanWithBarriersMatchesPlainLoop) {
  const unsigned blocks = 37;
  std::mt19937 rng(12345);
  std::vector<unsigned> in(blocks * 256);
  // Values below 100000 keep a sum of 512 of them under 2^32, so no prefix sum wraps.
  for (auto &v : in) v = rng() % 100000;
  unsigned *d_in = upload(in), *d_out;
  ASSERT_EQ(cudaMalloc(&d_out, in.size() * 4), cudaSuccess);
  TQ_LAUNCH_SYNC(block_scan, blocks, 256, 0, 0, d_in, d_out);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  std::vector<unsigned> out = fetch(d_out, in.size());
  for (unsigned b = 0; b < blocks; ++b) {
    unsigned sum = 0;
    for (unsigned t = 0; t < 256; ++t) {
      sum += in[b * 256 + t];
      ASSERT_EQ(out[b * 256 + t], sum) << "block " << b << " thread " << t;
    }
  }
  // dynamic shared memory, 512 values per block of 256 threads
  TQ_LAUNCH_SYNC(block_scan_dynamic, blocks / 2, 256, 512 * 4, 0, d_in, d_out, 512u);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  out = fetch(d_out, in.size());
  // 37 / 2 gives 18 blocks of 512, that is 9216 of the 9472 values; the tail still holds results
  // of the first launch and is not checked.
  for (unsigned b = 0; b < blocks / 2; ++b) {
    unsigned sum = 0;
    for (unsigned t = 0; t < 512; ++t) {
      sum += in[b * 512 + t];
      ASSERT_EQ(out[b * 512 + t], sum) << "block " << b << " value " << t;
    }
  }
  cudaFree(d_in);
  cudaFree(d_out);
}

TEST_F(Kernels, WarpSynchronisationSumsEachWarp) {
  const unsigned blocks = 9;
  std::vector<unsigned> in(blocks * 256);
  // Consecutive values give each warp a different sum (528 for the first), so a result in the
  // wrong slot shows up.
  std::iota(in.begin(), in.end(), 1u);
  unsigned *d_in = upload(in), *d_out;
  ASSERT_EQ(cudaMalloc(&d_out, blocks * 8 * 4), cudaSuccess);
  TQ_LAUNCH_SYNC(warp_sums, blocks, 256, 0, 0, d_in, d_out);
  std::vector<unsigned> out = fetch(d_out, blocks * 8);
  for (unsigned w = 0; w < blocks * 8; ++w)
    EXPECT_EQ(out[w], std::accumulate(in.begin() + 32 * w, in.begin() + 32 * (w + 1), 0u)) << "warp " << w;
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  cudaFree(d_in);
  cudaFree(d_out);
}

TEST_F(Kernels, ExitedThreadsDoNotHoldTheBarrier) {
  unsigned *d;
  ASSERT_EQ(cudaMalloc(&d, 4 * 256 * 3), cudaSuccess);
  // 0xffffffff is no thread number, so finding it later proves that the thread left without
  // writing.
  ASSERT_EQ(cudaMemset(d, 0xff, 4 * 256 * 3), cudaSuccess);
  TQ_LAUNCH_SYNC(early_exit, 3, 256, 0, 0, d);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<unsigned> out = fetch(d, 256 * 3);
  for (unsigned b = 0; b < 3; ++b)
    for (unsigned t = 0; t < 256; ++t) {
      if (t % 3 == 0) {
        EXPECT_EQ(out[b * 256 + t], 0xffffffffu);
        continue;
      }
      unsigned partner = (t + 1) % 256;
      if (partner % 3 == 0) partner = (partner + 1) % 256;
      EXPECT_EQ(out[b * 256 + t], partner);
    }
  cudaFree(d);
}

TEST_F(Kernels, BarrierMisuseIsAKernelFault) {
  unsigned *d;
  ASSERT_EQ(cudaMalloc(&d, 4 * 256), cudaSuccess);
  testing::internal::CaptureStderr();
  TQ_LAUNCH_SYNC(mismatched_barriers, 1, 64, 0, 0, d);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  // The fault would carry over into the next case without a reset. The reset also drops the
  // allocation, hence the new cudaMalloc.
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d, 4 * 256), cudaSuccess);
  TQ_LAUNCH(barrier_in_plain_kernel, 1, 64, 0, 0, d);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  // Read only after both faults, so one string holds both messages.
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("different barriers"), std::string::npos) << err;
  EXPECT_NE(err.find("TQ_LAUNCH"), std::string::npos) << err;
  // a block of one thread may call it in a plain kernel
  ASSERT_EQ(cudaMalloc(&d, 4), cudaSuccess);
  TQ_LAUNCH(barrier_in_plain_kernel, 1, 1, 0, 0, d);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  cudaFree(d);
}

TEST_F(Kernels, TrapInsideFiberEndsTheKernel) {
  unsigned *d;
  ASSERT_EQ(cudaMalloc(&d, 4 * 256), cudaSuccess);
  TQ_LAUNCH_SYNC(trap_in_fiber, 4, 256, 0, 0, d);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalInstruction);
  ASSERT_EQ(cudaDeviceReset(), cudaSuccess);
  // the device works again, fibers included
  std::vector<unsigned> in(256, 1);
  unsigned *d_in = upload(in), *d_out;
  ASSERT_EQ(cudaMalloc(&d_out, 256 * 4), cudaSuccess);
  TQ_LAUNCH_SYNC(block_scan, 1, 256, 0, 0, d_in, d_out);
  // The last prefix sum over 256 ones is 256, which needs all eight doubling steps to have worked.
  EXPECT_EQ(fetch(d_out, 256)[255], 256u);
  cudaFree(d_in);
  cudaFree(d_out);
}

TEST_F(Kernels, EveryThreadSeesItsCoordinates) {
  struct shape {
    dim3 grid, block;
    bool sync;
  } shapes[] = {
      {dim3(5), dim3(64), false},      {dim3(3, 2, 2), dim3(4, 3, 2), false}, {dim3(2, 3), dim3(8, 4, 2), true},
      {dim3(1), dim3(1024), true},     {dim3(70000), dim3(1), false},         {dim3(1), dim3(33), true},
  };
  // The shapes include a grid wider than 16 bits can count (70000) and a block of 33 threads, one
  // more than a full warp.
  for (const shape &s : shapes) {
    size_t blocks = size_t(s.grid.x) * s.grid.y * s.grid.z;
    size_t per = size_t(s.block.x) * s.block.y * s.block.z;
    uint3 *d;
    ASSERT_EQ(cudaMalloc(&d, 2 * blocks * per * sizeof(uint3)), cudaSuccess);
    // An entry that no thread writes keeps 0xffffffff in its coordinates and fails the comparison.
    ASSERT_EQ(cudaMemset(d, 0xff, 2 * blocks * per * sizeof(uint3)), cudaSuccess);
    if (s.sync)
      TQ_LAUNCH_SYNC(coords, s.grid, s.block, 0, 0, d);
    else
      TQ_LAUNCH(coords, s.grid, s.block, 0, 0, d);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    std::vector<uint3> out = fetch(d, 2 * blocks * per);
    size_t i = 0;
    // The loops nest in the order of the kernel's linear index, x innermost, so i simply counts
    // up.
    for (unsigned bz = 0; bz < s.grid.z; ++bz)
      for (unsigned by = 0; by < s.grid.y; ++by)
        for (unsigned bx = 0; bx < s.grid.x; ++bx)
          for (unsigned tz = 0; tz < s.block.z; ++tz)
            for (unsigned ty = 0; ty < s.block.y; ++ty)
              for (unsigned tx = 0; tx < s.block.x; ++tx, ++i) {
                const uint3 &t = out[2 * i], &b = out[2 * i + 1];
                ASSERT_TRUE(t.x == tx && t.y == ty && t.z == tz && b.x == bx && b.y == by && b.z == bz)
                    << "entry " << i;
              }
    cudaFree(d);
  }
}

TEST_F(Kernels, AtomicIncWrapsAtItsLimitAcrossBlocks) {
  struct inc_case {
    unsigned start, limit, threads;
    bool sync;
  } cases[] = {
      {0, 9999, 256 * 100, false},     // the factor counter of the result buffer
      {0, 9999, 256 * 100, true},
      {0, 0, 256 * 8, false},          // limit 0: always stores 0
      {0xfffffff0u, 0xffffffffu, 256 * 4, false},  // the full range wraps to 0
      {500, 100, 256 * 4, false},      // starting above the limit: 0 first
      {0, 1000000, 256 * 64, false},   // never reaches the limit
  };
  for (const inc_case &c : cases) {
    unsigned *counter, *olds;
    ASSERT_EQ(cudaMalloc(&counter, 4), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&olds, c.threads * 4), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(counter, &c.start, 4, cudaMemcpyHostToDevice), cudaSuccess);
    if (c.sync)
      TQ_LAUNCH_SYNC(count_inc_sync, c.threads / 256, 256, 0, 0, counter, c.limit, olds);
    else
      TQ_LAUNCH(count_inc, c.threads / 256, 256, 0, 0, counter, c.limit, olds);
    std::vector<unsigned> got = fetch(olds, c.threads);
    unsigned final_value = fetch(counter, 1)[0];
    // the returned old values, sorted by the order of the increments, are
    // the sequence an exact model gives
    uint64_t v = c.start;
    std::vector<unsigned> expect;
    for (unsigned i = 0; i < c.threads; ++i) {
      expect.push_back(static_cast<unsigned>(v));
      // The model of atomicInc: an old value at or above the limit gives 0, any other goes up by
      // one. From 0 with limit 9999 the cycle is 10000 long, so 25600 increments end at 5600.
      v = v >= c.limit ? 0 : v + 1;
    }
    // Threads increment in no fixed order, so only the sorted values can be compared.
    std::sort(got.begin(), got.end());
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(got, expect) << "start " << c.start << " limit " << c.limit;
    EXPECT_EQ(final_value, static_cast<unsigned>(v));
    cudaFree(counter);
    cudaFree(olds);
  }
}

TEST_F(Kernels, ArgumentsAreCapturedByValueAtLaunch) {
  unsigned long long *d;
  ASSERT_EQ(cudaMalloc(&d, 8), cudaSuccess);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  // The gate keeps the kernel from starting until the host has changed its variables, so reading
  // them late would give a different sum.
  cpudev_gate *g = cpudev_hold_stream(s);
  int96_like a{1, 2, 3};
  long long big = 1ll << 40;
  TQ_LAUNCH(sum_args, 1, 1, 0, s, d, a, 300, big, 2.5);  // 300 becomes an unsigned char (44)
  a.w0 = 1000;
  big = 0;
  cpudev_open_gate(g);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(fetch(d, 1)[0], 1ull + 2 + 3 + 44 + (1ull << 40) + 2);
  cudaStreamDestroy(s);
  cudaFree(d);
}

}  // namespace
