// Whole-class figures of the six trial-factoring kernels on the device, as
// the program runs them: one class of a stage through its launcher (CPU
// sieve and stream pipeline, or GPU sieve and its kernels), for exponents
// near 2^22 and 2^31 and the bases 2, 10 and -97, with factors near the top
// of each width.  The figure is the progress line's rate: candidates per
// second, that is tables of threads_per_grid survivors on the CPU-sieve
// path and sieve positions on the GPU-sieve path.  The worker count is the
// device's (TQ_CPUDEV_WORKERS); bench/e2e_bench.sh runs this at 1 worker
// and at all of them.
//   bench_e2e [seconds per figure, default 1.0]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "engine/kernel_table.h"
#include "include/torqix.h"
#include "sieve/gpusieve.h"
#include "sieve/sieve.h"

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// The device state a launcher needs, made once for the run.
struct device_state {
  std::unique_ptr<mystuff_t> m{new mystuff_t()};
  device_state()
  {
    cudaDeviceProp prop;
    cudaGetDeviceProperties(&prop, 0);
    m->max_shared_mem_per_mp = (int)prop.sharedMemPerMultiprocessor;
    m->num_streams = 3;
    m->cpu_streams = 3;
    m->threads_per_grid = 262144;
    m->sieve_primes = 25000;
    m->mode = RUN_MODE_SIMPLE_SELFTEST;  // quiet, and SievePrimes stays put
    m->gpu_sieve_size = 16 << 20;
    m->gpu_sieve_process_size = 16 << 10;
    m->gpu_sieve_primes = 82486;
    const size_t table = (size_t)m->threads_per_grid * sizeof(unsigned);
    for (int i = 0; i < m->num_streams + m->cpu_streams; i++) {
      cudaHostAlloc((void **)&m->h_ktab[i], table, cudaHostAllocDefault);
      if (i >= m->num_streams) continue;
      cudaStreamCreate(&m->stream[i]);
      cudaMalloc((void **)&m->d_ktab1[i], table);
    }
    cudaHostAlloc((void **)&m->h_RES, RES_WORDS * sizeof(unsigned), cudaHostAllocDefault);
    cudaMalloc((void **)&m->d_RES, RES_WORDS * sizeof(unsigned));
    sieve_init();
    gpusieve_init(m.get());
  }
};

// The first needed class of a stage near 2^top_bit (f prime to 3, 5, 7, 11).
unsigned long long class_start(unsigned exp, int top_bit)
{
  unsigned long long k = (unsigned long long)(((unsigned __int128)1 << (top_bit - 1)) / exp);
  k -= k % 4620;
  for (;; k++) {
    bool needed = true;
    for (unsigned q : {3u, 5u, 7u, 11u})
      if ((2 * (unsigned long long)(exp % q) * (k % q) + 1) % q == 0) needed = false;
    if (needed) return k;
  }
}

}  // namespace

int main(int argc, char **argv)
{
  const double seconds = argc > 1 ? atof(argv[1]) : 1.0;
  device_state dev;
  mystuff_t *m = dev.m.get();
  const char *workers = getenv("TQ_CPUDEV_WORKERS");
  const int nworkers = workers && atoi(workers) > 0 ? atoi(workers) : (int)std::thread::hardware_concurrency();
  printf("%-15s %11s %5s %8s %12s %14s\n", "kernel", "exponent", "base", "classes", "M cand/s", "M/s per worker");
  for (const kernel_descriptor_t &kr : kernel_table) {
    // the factors lie just below the top of the kernel's width
    const int top_bit = kr.width - 1;
    for (unsigned exp : {4194301u, 2147483647u}) {  // primes just below 2^22 and 2^31
      for (int base : {2, 10, -97}) {
        m->exp = exp;
        m->base = base;
        m->bit_min = top_bit - 1;
        m->stage_bit_max = top_bit;
        const unsigned long long k_min = class_start(exp, top_bit);
        // about 2.5 million positions of the class per run
        const unsigned long long k_max = k_min + 4620ULL * 2500000ULL;
        double candidates = 0, elapsed = 0;
        int classes = 0;
        while (elapsed < seconds || classes == 0) {
          const double t = now();
          if (!kr.gpu_sieve) sieve_init_class(exp, k_min, m->sieve_primes);
          kr.launcher(k_min, k_max, m);
          elapsed += now() - t;
          candidates += (double)m->launch_count * (kr.gpu_sieve ? m->gpu_sieve_process_size : m->threads_per_grid);
          classes++;
        }
        const double rate = candidates / elapsed / 1e6;
        printf("%-15s %11u %5d %8d %12.2f %14.3f\n", kr.name, exp, base, classes, rate, rate / nworkers);
        fflush(stdout);
      }
    }
  }
  return 0;
}
