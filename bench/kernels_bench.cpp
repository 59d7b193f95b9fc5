// Figures of the trial-factoring kernels on the CPU: candidates per second
// on one core for each width, next to a plain native modular exponentiation
// of the same candidates computed in the same run, and the cost of the
// separate multiplication that bases above 10 take.
//   bench_kernels [candidates]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "cpudevice_knobs.h"
#include "kernels/tf_96bit_host.h"

namespace {

typedef unsigned __int128 u128;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int96 to96(u128 v) {
  return int96{static_cast<unsigned int>(v), static_cast<unsigned int>(v >> 32), static_cast<unsigned int>(v >> 64)};
}

// a·b mod f for f below 2^96 with native 128-bit remainders
u128 mulmod(u128 a, u128 b, u128 f) {
  if (f >> 64 == 0 && a >> 64 == 0 && b >> 64 == 0) {
    return (a * b) % f;  // a, b < f < 2^64: one 128-bit product
  }
  // b word by word from the top; every partial value stays below 2^128
  u128 r = 0;
  for (int j = 2; j >= 0; j--) {
    const u128 word = (b >> (32 * j)) & 0xffffffffu;
    r = ((r << 32) % f + (a * word) % f) % f;
  }
  return r;
}

// the reference: |b|^exp mod f, left to right
u128 native_powmod(unsigned int b, unsigned int exp, u128 f) {
  u128 r = 1 % f;
  for (int i = 31; i >= 0; i--) {
    r = mulmod(r, r, f);
    if (exp >> i & 1u) r = mulmod(r, b, f);
  }
  return r;
}

typedef void (*test_t)(int96, int192, unsigned int, unsigned int *, int, int);
typedef void (*split_t)(unsigned int, int, int, int *, int192 *);

struct WidthBench {
  int bits;
  const char *name;
  test_t test;
  split_t split;
};

// candidates f = 2·k·exp + 1 just below 2^(bits-1) … 2^bits
std::vector<u128> candidates(int bits, unsigned int exp, int n) {
  std::mt19937_64 rng(bits * 1000003u + exp);
  std::vector<u128> v(n);
  const u128 lo = static_cast<u128>(1) << (bits - 1);
  for (int i = 0; i < n; i++) {
    u128 k = (lo + ((static_cast<u128>(rng()) << 64 | rng()) % lo)) / (2 * static_cast<u128>(exp));
    v[i] = 2 * k * exp + 1;
  }
  return v;
}

double run_device_function(const WidthBench &w, int base, unsigned int exp, const std::vector<u128> &fs,
                           unsigned int *hits) {
  int tail_bits;
  int192 prefix;
  w.split(exp, base, w.bits - 1, &tail_bits, &prefix);
  unsigned int RES[RES_WORDS] = {0};
  const auto t0 = std::chrono::steady_clock::now();
  for (u128 f : fs) w.test(to96(f), prefix, exp, RES, tail_bits, base);
  const double t = seconds_since(t0);
  *hits = RES[0];
  return fs.size() / t;
}

double run_reference(int base, unsigned int exp, const std::vector<u128> &fs, unsigned int *hits) {
  const unsigned int b = base_magnitude(base);
  unsigned int n = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (u128 f : fs) {
    const u128 r = native_powmod(b, exp, f);
    n += base < 0 ? r == f - 1 : r == 1;
  }
  const double t = seconds_since(t0);
  *hits = n;
  return fs.size() / t;
}

// The CPU-sieve kernel through the CPU device on one worker.
double run_launch(void (*kernel)(unsigned int, int, int96, unsigned int *, int, int192, unsigned int *),
                  const WidthBench &w, int base, unsigned int exp, int n) {
  int tail_bits;
  int192 prefix;
  w.split(exp, base, w.bits - 1, &tail_bits, &prefix);
  const int entries = (n / THREADS_PER_BLOCK) * THREADS_PER_BLOCK;
  std::vector<unsigned int> table(entries);
  for (int i = 0; i < entries; i++) table[i] = static_cast<unsigned int>(i);
  unsigned int *d_ktab, *d_res;
  cudaMalloc(&d_ktab, entries * sizeof(unsigned int));
  cudaMalloc(&d_res, RES_WORDS * sizeof(unsigned int));
  cudaMemcpy(d_ktab, table.data(), entries * sizeof(unsigned int), cudaMemcpyHostToDevice);
  cudaMemset(d_res, 0, RES_WORDS * sizeof(unsigned int));
  const unsigned long long k0 = ((static_cast<u128>(1) << (w.bits - 1)) / (2 * static_cast<u128>(exp))) & ~0ull;
  const int96 k_start = {static_cast<unsigned int>(k0), static_cast<unsigned int>(k0 >> 32), 0};
  const auto t0 = std::chrono::steady_clock::now();
  TQ_LAUNCH(kernel, entries / THREADS_PER_BLOCK, THREADS_PER_BLOCK, 0, 0, exp, base, k_start, d_ktab, tail_bits, prefix,
            d_res);
  cudaDeviceSynchronize();
  const double t = seconds_since(t0);
  cudaFree(d_ktab);
  cudaFree(d_res);
  return entries / t;
}

}  // namespace

int main(int argc, char **argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200000;
  cpudev_knobs k = cpudev_knobs_from_env();
  k.workers = 1;
  k.mp_count = 1;
  cpudev_reset_knobs_for_tests(k);

  const WidthBench widths[] = {
      {64, "64", tf64::host_test_FC96, exponent_split_64},
      {75, "75", tf75::host_test_FC96, exponent_split_75},
      {95, "95", tf95::host_test_FC96, exponent_split_95},
  };
  void (*kernels[])(unsigned int, int, int96, unsigned int *, int, int192, unsigned int *) = {torqix_64, torqix_75,
                                                                                              torqix_95};
  std::printf("candidates per second on one core, %d candidates per figure (f in the top bit level)\n", n);
  std::printf("%-5s %-11s %-6s %12s %12s %7s %12s %8s\n", "width", "exp", "base", "device fn", "native ref", "ratio",
              "launch", "big/small");
  for (int wi = 0; wi < 3; wi++) {
    const WidthBench &w = widths[wi];
    for (unsigned int exp : {4194319u, 2147483659u}) {
      const std::vector<u128> fs = candidates(w.bits, exp, n);
      unsigned int h1, h2, h3, h4;
      const double dev = run_device_function(w, 3, exp, fs, &h1);
      const double ref = run_reference(3, exp, fs, &h2);
      const double big = run_device_function(w, 997, exp, fs, &h3);
      run_reference(997, exp, fs, &h4);
      const double launch = run_launch(kernels[wi], w, 3, exp, n);
      std::printf("%-5s %-11u %-6d %12.0f %12.0f %7.2f %12.0f\n", w.name, exp, 3, dev, ref, dev / ref, launch);
      std::printf("%-5s %-11u %-6d %12.0f %12s %7s %12s %8.2f\n", w.name, exp, 997, big, "", "", "", big / dev);
      if (h1 != h2 || h3 != h4) std::printf("  verdicts differ from the reference: %u/%u %u/%u\n", h1, h2, h3, h4);
    }
  }
  std::printf("ratio: device function / native reference; launch: torqix_* through the CPU device on one worker;\n"
              "big/small: base 997 (separate multiplication) / base 3 (multiplication inside the reduction)\n");
  return 0;
}
