// Order of the stream operations, the query, the default stream and
// copies that read host memory when they run.
#include <algorithm>
#include <chrono>
#include <random>
#include <cstring>
#include <thread>
#include <vector>

#include "tests/support/cpu_device.h"

namespace {

// Appends its tag to a log: the order in which kernels ran.
TQ_CPU_KERNEL(log_kernel, (unsigned *log, unsigned tag)) {
  // atomicAdd returns the count before the addition, so each run gets a slot of its own: the first
  // sees 0 and writes log[1]. The log must start at zero and hold one word more than there are
  // runs.
  unsigned slot = atomicAdd(&log[0], 1u);
  log[1 + slot] = tag;
}

TQ_CPU_KERNEL(add_kernel, (unsigned *data, unsigned n, unsigned v)) {
  // One thread per element: with 4 blocks of 256 threads, thread 255 of block 3 gets 3 * 256 + 255
  // = 1023. Threads at n or beyond do nothing.
  unsigned i = th.bid() * th.bdim() + th.tid();
  if (i < n) data[i] += v;
}

// Logs its issue number when it runs, after a short busy wait.
TQ_CPU_KERNEL(ordered_kernel, (unsigned *log, unsigned issue, unsigned spin)) {
  // volatile keeps the compiler from dropping the loop, so a larger spin does take longer.
  volatile unsigned x = 0;
  for (unsigned i = 0; i < spin; ++i) x = x + i;
  // The slot is taken after the wait, so a long kernel can be overtaken in the log by a shorter
  // one on another stream.
  unsigned slot = atomicAdd(&log[0], 1u);
  log[1 + slot] = issue;
}

using StreamOrder = CpuDevice;

TEST_F(StreamOrder, RandomMixKeepsStreamAndDefaultStreamOrder) {
  const int streams = 4, ops = 400;
  cudaStream_t s[streams];
  for (auto &x : s) ASSERT_EQ(cudaStreamCreate(&x), cudaSuccess);
  unsigned *log;
  ASSERT_EQ(cudaMalloc(&log, 4 * (ops + 1)), cudaSuccess);
  ASSERT_EQ(cudaMemset(log, 0, 4 * (ops + 1)), cudaSuccess);
  // A fixed seed gives the same streams and spin lengths in every run; the timing alone differs.
  std::mt19937 rng(2024);
  std::vector<int> where(ops);  // -1: the default stream
  for (int i = 0; i < ops; ++i) {
    where[i] = static_cast<int>(rng() % 12) - 1;
    // The draw gives -1 to 10. The values -1 to 3 stand, 4 to 10 are drawn again among the four
    // streams. About one operation in twelve thus lands on the default stream, which leaves
    // stretches where the others can overlap.
    if (where[i] >= streams) where[i] = static_cast<int>(rng() % streams);
    TQ_LAUNCH(ordered_kernel, 1, 1, 0, where[i] < 0 ? nullptr : s[where[i]], log, unsigned(i), rng() % 20000);
  }
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<unsigned> h(ops + 1);
  ASSERT_EQ(cudaMemcpy(h.data(), log, 4 * (ops + 1), cudaMemcpyDeviceToHost), cudaSuccess);
  // This has to hold before the log is used as a table: 400 slots were taken, so h[1] to h[400]
  // were all written.
  ASSERT_EQ(h[0], unsigned(ops));
  std::vector<int> ran_at(ops, -1);
  // Turns the log round, from position to issue number into issue number to position: h[1] == 3
  // gives ran_at[3] = 0. A number that was never logged keeps its -1.
  for (int pos = 0; pos < ops; ++pos) ran_at[h[1 + pos]] = pos;
  for (int i = 0; i < ops; ++i) ASSERT_GE(ran_at[i], 0);
  for (int i = 0; i < ops; ++i)
    for (int j = i + 1; j < ops; ++j) {
      // issued i before j: j runs after i when both are on one stream or
      // either is on the default stream
      if (where[i] == where[j] || where[i] < 0 || where[j] < 0) {
        ASSERT_LT(ran_at[i], ran_at[j]) << "operations " << i << " and " << j;
      }
    }
  bool overlap = false;  // ordinary streams did interleave somewhere
  // Looks for two neighbours in the log, both on ordinary streams, with falling issue numbers,
  // such as 7 right before 5. The pairs checked above rule this out within one stream, so it shows
  // two streams out of step.
  for (int i = 0; i + 1 < ops && !overlap; ++i)
    overlap = where[h[1 + i]] >= 0 && where[h[2 + i]] >= 0 && h[1 + i] > h[2 + i];
  EXPECT_TRUE(overlap);
  for (auto &x : s) cudaStreamDestroy(x);
  cudaFree(log);
}

TEST_F(StreamOrder, QueryIsNotReadyWhileHeldAndNeverPending) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);  // empty stream
  unsigned *d;
  ASSERT_EQ(cudaMalloc(&d, 64), cudaSuccess);
  // The gate is in place before the memset is issued, so "not ready" below is certain and does not
  // depend on how fast the memset is.
  cpudev_gate *g = cpudev_hold_stream(s);
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(cudaMemsetAsync(d, 0, 64, s), cudaSuccess);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // "not ready" is no error
  EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
  cpudev_open_gate(g);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(s), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

TEST_F(StreamOrder, OperationsOfOneStreamRunInIssueOrder) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  unsigned *log;
  ASSERT_EQ(cudaMalloc(&log, 4 * 100), cudaSuccess);
  ASSERT_EQ(cudaMemset(log, 0, 4 * 100), cudaSuccess);
  // All 50 launches pile up behind the gate before the first may run. The order then comes from
  // the queue and not from the pace at which the loop issues them.
  cpudev_gate *g = cpudev_hold_stream(s);
  for (unsigned t = 1; t <= 50; ++t) TQ_LAUNCH(log_kernel, 1, 1, 0, s, log, t);
  cpudev_open_gate(g);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  std::vector<unsigned> h(100);
  ASSERT_EQ(cudaMemcpy(h.data(), log, 400, cudaMemcpyDeviceToHost), cudaSuccess);
  ASSERT_EQ(h[0], 50u);
  // Tags start at 1, so tag t belongs in log[t], and a slot left at zero cannot pass for a tag.
  for (unsigned t = 1; t <= 50; ++t) EXPECT_EQ(h[t], t);
  cudaStreamDestroy(s);
  cudaFree(log);
}

TEST_F(StreamOrder, DelayedCompletionKeepsQueryBusyUntilDone) {
  cpudev_knobs k;
  k.delay_us = 20000;
  reset(k);
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  unsigned *d;
  ASSERT_EQ(cudaMalloc(&d, 4 * 256), cudaSuccess);
  ASSERT_EQ(cudaMemsetAsync(d, 0, 4 * 256, s), cudaSuccess);
  TQ_LAUNCH(add_kernel, 1, 256, 0, s, d, 256u, 5u);
  // The clock starts after both operations were issued, when part of the first delay may have
  // passed already. The bound below is therefore 38 ms and not the full 40.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(cudaStreamQuery(s), cudaErrorNotReady);
  while (cudaStreamQuery(s) == cudaErrorNotReady) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // two operations, each held back by 20 ms, one after the other
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(38));
  // the query said done: the kernel's result is there
  std::vector<unsigned> h(256);
  ASSERT_EQ(cudaMemcpy(h.data(), d, 4 * 256, cudaMemcpyDeviceToHost), cudaSuccess);
  for (unsigned v : h) ASSERT_EQ(v, 5u);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  cudaStreamDestroy(s);
  cudaFree(d);
}

TEST_F(StreamOrder, AsyncCopyReadsHostMemoryWhenItRuns) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  unsigned *h, *d;
  // Page-locked memory matters here: under CUDA an asynchronous copy from pageable memory may take
  // its data during the call, and the later change of h would then go unseen.
  ASSERT_EQ(cudaHostAlloc(&h, 4 * 64, 0), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d, 4 * 64), cudaSuccess);
  for (unsigned i = 0; i < 64; ++i) h[i] = 1;
  cpudev_gate *g = cpudev_hold_stream(s);
  ASSERT_EQ(cudaMemcpyAsync(d, h, 4 * 64, cudaMemcpyHostToDevice, s), cudaSuccess);
  for (unsigned i = 0; i < 64; ++i) h[i] = 100 + i;  // changed after the issue, before the run
  cpudev_open_gate(g);
  ASSERT_EQ(cudaStreamSynchronize(s), cudaSuccess);
  std::vector<unsigned> back(64);
  ASSERT_EQ(cudaMemcpy(back.data(), d, 4 * 64, cudaMemcpyDeviceToHost), cudaSuccess);
  // A 1 in any place would mean that the data was taken at the issue.
  for (unsigned i = 0; i < 64; ++i) EXPECT_EQ(back[i], 100 + i);
  cudaStreamDestroy(s);
  cudaFree(d);
  cudaFreeHost(h);
}

TEST_F(StreamOrder, DefaultStreamWaitsForEarlierWorkAndLaterWorkWaitsForIt) {
  cudaStream_t a, b;
  ASSERT_EQ(cudaStreamCreate(&a), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&b), cudaSuccess);
  unsigned *log;
  ASSERT_EQ(cudaMalloc(&log, 4 * 16), cudaSuccess);
  ASSERT_EQ(cudaMemset(log, 0, 4 * 16), cudaSuccess);
  // One gate holds up a chain: tag 1 waits for the gate, tag 2 on the default stream for tag 1,
  // and tag 3 on b for tag 2. Stream b has no gate of its own.
  cpudev_gate *ga = cpudev_hold_stream(a);
  TQ_LAUNCH(log_kernel, 1, 1, 0, a, log, 1u);  // held
  TQ_LAUNCH(log_kernel, 1, 1, 0, 0, log, 2u);  // default stream: waits for a
  TQ_LAUNCH(log_kernel, 1, 1, 0, b, log, 3u);  // issued later: waits for the default stream
  // Gives a kernel that wrongly ignores the order time to run and show up in the log; without the
  // pause a count of 0 would prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(cudaStreamQuery(0), cudaErrorNotReady);
  EXPECT_EQ(cudaStreamQuery(b), cudaErrorNotReady);
  // Any start value but 0 will do: a copy that wrote nothing would leave 99 and fail the check for
  // 0.
  unsigned count = 99;
  // nothing ran yet: read the log through a stream that is not held back
  // by the default stream
  cudaStream_t nb;
  // A synchronous copy would queue on the default stream behind tag 2, and so behind the gate that
  // is opened further down: the test would hang.
  ASSERT_EQ(cudaStreamCreateWithFlags(&nb, cudaStreamNonBlocking), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(&count, log, 4, cudaMemcpyDeviceToHost, nb), cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(nb), cudaSuccess);
  EXPECT_EQ(count, 0u);
  cpudev_open_gate(ga);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  unsigned h[4];
  ASSERT_EQ(cudaMemcpy(h, log, 16, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(h[0], 3u);
  EXPECT_EQ(h[1], 1u);
  EXPECT_EQ(h[2], 2u);
  EXPECT_EQ(h[3], 3u);
  cudaStreamDestroy(a);
  cudaStreamDestroy(b);
  cudaStreamDestroy(nb);
  cudaFree(log);
}

TEST_F(StreamOrder, SynchronousCallsWaitForAllEarlierWork) {
  cpudev_knobs k;
  // At 5 ms for each operation, work is still outstanding on the streams when the first copy is
  // called.
  k.delay_us = 5000;
  reset(k);
  cudaStream_t s[3];
  unsigned *d[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(cudaStreamCreate(&s[i]), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&d[i], 4 * 1024), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(d[i], 0, 4 * 1024, s[i]), cudaSuccess);
    // Four blocks of 256 cover the 1024 elements. Each stream adds a different value, so a mix-up
    // between the buffers shows.
    TQ_LAUNCH(add_kernel, 4, 256, 0, s[i], d[i], 1024u, unsigned(i + 1));
  }
  // a synchronous copy runs on the default stream, after all of the above
  std::vector<unsigned> h(1024);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(cudaMemcpy(h.data(), d[i], 4 * 1024, cudaMemcpyDeviceToHost), cudaSuccess);
    for (unsigned v : h) ASSERT_EQ(v, unsigned(i + 1));
  }
  for (int i = 0; i < 3; ++i) {
    // No stream was synchronized by name; the copies alone must have waited for all three.
    EXPECT_EQ(cudaStreamQuery(s[i]), cudaSuccess);
    cudaStreamDestroy(s[i]);
    cudaFree(d[i]);
  }
}

TEST_F(StreamOrder, DeviceSynchronizeWaitsForEveryStream) {
  cpudev_knobs k;
  k.delay_us = 3000;
  reset(k);
  const int n = 6;
  cudaStream_t s[n];
  unsigned *d;
  ASSERT_EQ(cudaMalloc(&d, 4 * 256 * n), cudaSuccess);
  ASSERT_EQ(cudaMemset(d, 0, 4 * 256 * n), cudaSuccess);
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(cudaStreamCreate(&s[i]), cudaSuccess);
    // Each stream has its own 256 elements and adds 1 four times. The addition is not atomic, so
    // the final 4 needs all four kernels, run one after the other.
    for (int r = 0; r < 4; ++r) TQ_LAUNCH(add_kernel, 1, 256, 0, s[i], d + 256 * i, 256u, 1u);
  }
  // Four operations of at least 3 ms each keep every stream busy for 12 ms or more, so returning
  // early would show in the queries below.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  for (int i = 0; i < n; ++i) EXPECT_EQ(cudaStreamQuery(s[i]), cudaSuccess);
  std::vector<unsigned> h(256 * n);
  ASSERT_EQ(cudaMemcpy(h.data(), d, 4 * 256 * n, cudaMemcpyDeviceToHost), cudaSuccess);
  for (unsigned v : h) ASSERT_EQ(v, 4u);
  for (int i = 0; i < n; ++i) cudaStreamDestroy(s[i]);
  cudaFree(d);
}

TEST_F(StreamOrder, DestroyedStreamStillFinishesItsWork) {
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  unsigned *d;
  ASSERT_EQ(cudaMalloc(&d, 4 * 256), cudaSuccess);
  ASSERT_EQ(cudaMemset(d, 0, 4 * 256), cudaSuccess);
  cpudev_gate *g = cpudev_hold_stream(s);
  TQ_LAUNCH(add_kernel, 1, 256, 0, s, d, 256u, 7u);
  // The handle dies at once, although the gate still holds the kernel: the live count drops to 0
  // and a query is refused, while the queued work stays.
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
  EXPECT_EQ(cpudev_live_streams(), 0);
  EXPECT_EQ(cudaStreamQuery(s), cudaErrorInvalidResourceHandle);
  // Unlike "not ready", a dead handle is recorded as an error. Reading it here also resets it.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
  cpudev_open_gate(g);
  // There is no handle left to wait on, so the wait is for the whole device.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  unsigned h[256];
  ASSERT_EQ(cudaMemcpy(h, d, sizeof h, cudaMemcpyDeviceToHost), cudaSuccess);
  for (unsigned v : h) ASSERT_EQ(v, 7u);
  cudaFree(d);
}

// Two of these can only finish together: each waits for the other's flag.
TQ_CPU_KERNEL(meet, (unsigned *f, unsigned me)) {
  // The own flag goes up before the wait; the other way round both kernels would wait until the
  // time limit.
  __atomic_store_n(&f[me], 1u, __ATOMIC_SEQ_CST);
  // The limit turns a device that runs the kernels one by one into a failed check instead of a
  // hang.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (__atomic_load_n(&f[1 - me], __ATOMIC_SEQ_CST) == 0 && std::chrono::steady_clock::now() < until) {
  }
  // f[0] and f[1] are the flags, f[2] and f[3] the findings. Run one by one, the first kernel
  // would time out and store 0 while the second finds the flag set and stores 1, so the test
  // checks both.
  f[2 + me] = __atomic_load_n(&f[1 - me], __ATOMIC_SEQ_CST);  // saw the partner
}

TEST_F(StreamOrder, KernelsOnManyStreamsRunConcurrently) {
  // two kernels that can only finish together: each waits for the other's
  // flag, so they must run at the same time, on two workers at least
  cpudev_knobs two;
  // With a single worker the two kernels could not overlap, so a smaller setting is raised to 2.
  two.workers = std::max(2, test_workers());
  reset(two);
  cudaStream_t a, b;
  ASSERT_EQ(cudaStreamCreate(&a), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&b), cudaSuccess);
  unsigned *flags;
  ASSERT_EQ(cudaMalloc(&flags, 16), cudaSuccess);
  ASSERT_EQ(cudaMemset(flags, 0, 16), cudaSuccess);
  TQ_LAUNCH(meet, 1, 1, 0, a, flags, 0u);
  TQ_LAUNCH(meet, 1, 1, 0, b, flags, 1u);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  unsigned h[4];
  ASSERT_EQ(cudaMemcpy(h, flags, 16, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(h[2], 1u);
  EXPECT_EQ(h[3], 1u);
  cudaStreamDestroy(a);
  cudaStreamDestroy(b);
  cudaFree(flags);
}

}  // namespace
