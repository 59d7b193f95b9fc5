// Benchmark of the CPU sieve and the CPU-sieve launcher:
//   - set-up time, class preparation (new exponent, same exponent) and
//     candidates per second of sieve_candidates for SievePrimes 2000, 25000
//     and 200000;
//   - one large class of R[23]3300019 through tf_class_64 on the device for
//     a few stream shapes: candidates tested per second and the host's
//     waiting share.
// Usage: bench_cpusieve [bits of the class, default 20000000]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "kernels/tf_class_cpusieve.h"
#include "sieve/sieve.h"

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Also does the set-up for the whole program: sieve_init is called here and nowhere else, so main
// must run this before any bench_launcher.
void bench_sieve() {
  double t = now();
  sieve_init();
  printf("sieve_init: %.1f ms\n", (now() - t) * 1e3);
  for (int limit : {2000, 25000, 200000}) {
    t = now();
    // Counts as a new exponent only because the previous round ended by preparing a different one.
    sieve_init_class(3300019u, 6, limit);
    const double first = now() - t;
    t = now();
    // Adding multiples of 4620 keeps k in the class of 6 while moving the start, so each of the 20
    // calls prepares a new range for an unchanged exponent.
    for (int i = 0; i < 20; i++) sieve_init_class(3300019u, 6 + 4620ULL * (1000000 + i), limit);
    const double again = (now() - t) / 20;
    std::vector<unsigned int> ktab(65536);
    unsigned long long bits = 0;
    int tables = 0;
    t = now();
    while (now() - t < 1.0) {
      sieve_candidates(65536, ktab.data(), limit);
      // The last entry is taken as the offset of the last survivor, so adding 1 gives the
      // positions covered. If it is 299999, the table spans 300000 positions and 65536 / 300000 =
      // 0.218 of them survive.
      bits += ktab[65535] + 1ULL;
      tables++;
    }
    const double el = now() - t;
    printf("SievePrimes %6d: class preparation %.2f ms (new exponent), %.2f ms (same exponent); "
           "%.0f Mbit/s, %.1f M candidates/s, %.3f survive\n",
           limit, first * 1e3, again * 1e3, bits / el / 1e6, 65536.0 * tables / el / 1e6,
           65536.0 * tables / (double)bits);
    sieve_init_class(50021, 0, 2000);  // forget the exponent for the next round
  }
}

void bench_launcher(int num_streams, int cpu_streams, int tpg, int allow_sleep, int sieve_primes, long bits) {
  std::unique_ptr<mystuff_t> m(new mystuff_t());
  m->num_streams = num_streams;
  m->cpu_streams = cpu_streams;
  m->threads_per_grid = tpg;
  for (int i = 0; i < num_streams; i++) cudaStreamCreate(&m->stream[i]);
  // There are cpu_streams more host tables than device tables. The cleanup at the end repeats
  // these loop bounds, so change both together.
  for (int i = 0; i < num_streams + cpu_streams; i++)
    cudaHostAlloc((void **)&m->h_ktab[i], (size_t)tpg * 4, cudaHostAllocDefault);
  for (int i = 0; i < num_streams; i++) cudaMalloc((void **)&m->d_ktab1[i], (size_t)tpg * 4);
  cudaHostAlloc((void **)&m->h_RES, RES_WORDS * 4, cudaHostAllocDefault);
  cudaMalloc((void **)&m->d_RES, RES_WORDS * 4);
  m->sieve_primes = sieve_primes;
  m->mode = RUN_MODE_SIMPLE_SELFTEST;  // no output
  m->allow_sleep = allow_sleep;
  m->base = 23;
  m->exp = 3300019;
  m->bit_min = 49;
  // One sieve bit stands for a step of 4620 in k, so k_max stays in the class of k_min. The
  // default 20000000 bits span 92.4 billion in k and put the largest f = 2·k·exp + 1 near 6.1e17,
  // well inside 64 bits.
  const unsigned long long k_min = 1347, k_max = k_min + 4620ULL * (unsigned long long)bits;
  // Must match the exponent, k_min and SievePrimes given to the launcher; it stays outside the
  // timed part.
  sieve_init_class(m->exp, k_min, sieve_primes);
  const double t = now();
  const int factors = tf_class_64(k_min, k_max, m.get());
  const double el = now() - t;
  printf("streams %2d/%d, grid %d, AllowSleep %d, SievePrimes %6d: %d tables, %.2f s, %.2f M candidates/s, "
         "wait %.1f %%, %d factor(s)\n",
         num_streams, cpu_streams, tpg, allow_sleep, sieve_primes, m->launch_count, el,
         (double)m->launch_count * tpg / el / 1e6, m->wait_percent, factors);
  for (int i = 0; i < num_streams; i++) cudaStreamDestroy(m->stream[i]);
  for (int i = 0; i < num_streams + cpu_streams; i++) cudaFreeHost(m->h_ktab[i]);
  for (int i = 0; i < num_streams; i++) cudaFree(m->d_ktab1[i]);
  cudaFreeHost(m->h_RES);
  cudaFree(m->d_RES);
}

}  // namespace

int main(int argc, char **argv) {
  const long bits = argc > 1 ? atol(argv[1]) : 20000000L;
  bench_sieve();
  // The runs come in pairs that differ only in AllowSleep, so its effect on rate and waiting share
  // can be read from adjacent lines.
  bench_launcher(3, 3, 65536, 0, 25000, bits);
  bench_launcher(3, 3, 65536, 1, 25000, bits);
  bench_launcher(10, 5, 65536, 0, 200000, bits);
  bench_launcher(10, 5, 65536, 1, 200000, bits);
  sieve_free();
  return 0;
}
