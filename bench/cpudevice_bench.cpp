// Figures of the CPU device: the cost of a barrier per thread (a fiber
// switch), of a launch, and of a plain-loop thread.
//   bench_cpudevice [workers]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cpudevice.h"
#include "cpudevice_knobs.h"

namespace {

// Each thread touches only its own slot, so the loop costs little besides the barriers and out
// receives t + rounds. The array holds 1024 entries, the largest block main launches; a larger
// block needs a larger array.
TQ_CPU_KERNEL(barriers, (unsigned *out, unsigned rounds)) {
  __shared__ unsigned s[1024];
  unsigned t = th.tid();
  s[t] = t;
  for (unsigned r = 0; r < rounds; ++r) {
    th.sync_block();
    s[t] += 1;
  }
  th.sync_block();
  out[th.bid() * th.bdim() + t] = s[t];
}

// The result t + 0 + 1 + … + (rounds − 1), modulo 2^32, is stored so that the loop has a visible
// effect.
TQ_CPU_KERNEL(warp_barriers, (unsigned *out, unsigned rounds)) {
  unsigned t = th.tid(), acc = t;
  for (unsigned r = 0; r < rounds; ++r) {
    th.sync_warp();
    acc += r;
  }
  out[th.bid() * th.bdim() + t] = acc;
}

TQ_CPU_KERNEL(empty_kernel, (unsigned *)) {}

TQ_CPU_KERNEL(tiny_thread, (unsigned *out)) { out[th.bid() * th.bdim() + th.tid()] = th.tid() ^ th.bid(); }

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char **argv) {
  cpudev_knobs k = cpudev_knobs_from_env();
  if (argc > 1) k.workers = atoi(argv[1]);
  cpudev_reset_knobs_for_tests(k);
  cudaDeviceProp p;
  cudaGetDeviceProperties(&p, 0);
  printf("cpudevice bench: %d workers\n", p.multiProcessorCount);
  unsigned *d;
  // 16 MiB, exactly what the largest launch below writes: 16384 blocks of 256 threads, one 4-byte
  // word each.
  cudaMalloc(&d, 4u << 22);

  // barriers: one block per worker, so every worker switches fibers
  for (unsigned threads : {32u, 256u, 1024u}) {
    // Keeps the thread-barriers per block near 20 million whatever the block size: 625000 rounds
    // for 32 threads, 19531 for 1024.
    unsigned rounds = 20000000u / threads;
    unsigned blocks = static_cast<unsigned>(p.multiProcessorCount);
    // A worker keeps the fiber stacks it has mapped, so this short run takes that cost out of the
    // timed one.
    TQ_LAUNCH_SYNC(barriers, blocks, threads, 0, 0, d, 10u);  // warm the stacks
    cudaDeviceSynchronize();
    auto t0 = std::chrono::steady_clock::now();
    TQ_LAUNCH_SYNC(barriers, blocks, threads, 0, 0, d, rounds);
    cudaDeviceSynchronize();
    double s = seconds_since(t0);
    // The block count is left out of the divisor because the blocks are meant to run side by side,
    // one per worker.
    printf("__syncthreads, %4u threads/block: %6.1f ns per thread per barrier (per worker)\n", threads,
           s * 1e9 / (double(rounds) * threads));
  }
  {
    unsigned threads = 256, rounds = 20000000u / threads;
    unsigned blocks = static_cast<unsigned>(p.multiProcessorCount);
    auto t0 = std::chrono::steady_clock::now();
    TQ_LAUNCH_SYNC(warp_barriers, blocks, threads, 0, 0, d, rounds);
    cudaDeviceSynchronize();
    double s = seconds_since(t0);
    printf("__syncwarp,     256 threads/block: %6.1f ns per thread per barrier (per worker)\n",
           s * 1e9 / (double(rounds) * threads));
  }

  // launches of an empty one-thread kernel, synchronised at the end
  for (bool sync : {false, true}) {
    const int n = 20000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      // A block of one thread never needs fibers: run_block takes the plain loop for both launch
      // forms, so neither figure contains a fiber switch.
      if (sync)
        TQ_LAUNCH_SYNC(empty_kernel, 1, 1, 0, 0, d);
      else
        TQ_LAUNCH(empty_kernel, 1, 1, 0, 0, d);
    }
    cudaDeviceSynchronize();
    printf("launch + run of an empty kernel (%s): %6.2f us each\n", sync ? "TQ_LAUNCH_SYNC" : "TQ_LAUNCH",
           seconds_since(t0) * 1e6 / n);
  }
  {
    // Waiting after each launch keeps launches from overlapping, so this is a latency, while the
    // loop above measures a queue drained once.
    const int n = 5000;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      TQ_LAUNCH(empty_kernel, 1, 1, 0, 0, d);
      cudaDeviceSynchronize();
    }
    printf("launch + cudaDeviceSynchronize round trip: %6.2f us each\n", seconds_since(t0) * 1e6 / n);
  }

  // plain-loop threads and fibers that run to the end without a barrier
  for (bool sync : {false, true}) {
    unsigned blocks = 16384, threads = 256;
    auto t0 = std::chrono::steady_clock::now();
    if (sync)
      TQ_LAUNCH_SYNC(tiny_thread, blocks, threads, 0, 0, d);
    else
      TQ_LAUNCH(tiny_thread, blocks, threads, 0, 0, d);
    cudaDeviceSynchronize();
    double s = seconds_since(t0);
    // Divides by the threads of all blocks, so unlike the barrier figures this one shrinks as
    // workers are added.
    printf("%s thread of a tiny kernel: %6.2f ns per thread (all workers)\n", sync ? "fiber     " : "plain-loop",
           s * 1e9 / (double(blocks) * threads));
  }
  cudaFree(d);
  return 0;
}
