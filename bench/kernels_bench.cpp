// Figures of the trial-factoring kernels on the CPU: candidates per second
// on one core for each width, in the scalar path and in each lane width,
// next to a plain native modular exponentiation of the same candidates
// computed in the same run, and the cost of the separate multiplication that
// bases above 10 take; then the CPU-sieve kernels launched on the CPU device
// at one worker and at all, per core, in the scalar path and the widest lane
// width.
//   bench_kernels [candidates]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <thread>

#include "cpudevice_knobs.h"
#include "kernels/tf_96bit_host.h"
#include "kernels/tf_lanes.h"

namespace {

typedef unsigned __int128 u128;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Splits v into 32-bit words, lowest first. Bits 96 and up are dropped, so v must be below 2^96.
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
  // Horner's scheme in base 2^32. For b = 2^64 + 5 the words are 1, 0, 5 and r goes a, a·2^32,
  // a·2^64 + 5a, each reduced mod f. It needs a and f below 2^96: then r << 32 and a·word both fit
  // 128 bits.
  for (int j = 2; j >= 0; j--) {
    const u128 word = (b >> (32 * j)) & 0xffffffffu;
    r = ((r << 32) % f + (a * word) % f) % f;
  }
  return r;
}

// the reference: |b|^exp mod f, left to right
u128 native_powmod(unsigned int b, unsigned int exp, u128 f) {
  u128 r = 1 % f;
  // Leading zero bits only square 1, so no search for the top bit is needed. For exp = 5 (binary
  // 101), r becomes b at bit 2, b^2 at bit 1 and b^4·b = b^5 at bit 0.
  for (int i = 31; i >= 0; i--) {
    r = mulmod(r, r, f);
    if (exp >> i & 1u) r = mulmod(r, b, f);
  }
  return r;
}

typedef void (*test_t)(int96, int192, unsigned int, unsigned int *, int, int);
typedef void (*split_t)(unsigned int, int, int, int *, int192 *);

// Ties a width to its test and its exponent split. The two belong together, because the test
// continues from the prefix and tail_bits that the split produced.
struct WidthBench {
  int bits;
  const char *name;
  test_t test;
  split_t split;
};

// candidates f = 2·k·exp + 1 just below 2^(bits-1) … 2^bits
std::vector<u128> candidates(int bits, unsigned int exp, int n) {
  // The seed depends only on the width and exponent, so every run of the benchmark tests the same
  // candidates.
  std::mt19937_64 rng(bits * 1000003u + exp);
  std::vector<u128> v(n);
  const u128 lo = static_cast<u128>(1) << (bits - 1);
  for (int i = 0; i < n; i++) {
    // The random value lies in [lo, 2·lo). Rounding k down can put f slightly below lo, but
    // 2·k·exp is even and below 2^bits, so f never reaches 2^bits. Nothing is sieved, so f may
    // have small factors.
    u128 k = (lo + ((static_cast<u128>(rng()) << 64 | rng()) % lo)) / (2 * static_cast<u128>(exp));
    v[i] = 2 * k * exp + 1;
  }
  return v;
}

double run_device_function(const WidthBench &w, int base, unsigned int exp, const std::vector<u128> &fs,
                           unsigned int *hits) {
  int tail_bits;
  int192 prefix;
  // The split is done once, before the clock starts, since it depends on the exponent, base and
  // width but not on f.
  w.split(exp, base, w.bits - 1, &tail_bits, &prefix);
  unsigned int RES[RES_WORDS] = {0};
  const auto t0 = std::chrono::steady_clock::now();
  // The conversion to int96 is inside the timed loop here, whereas run_lanes converts beforehand.
  for (u128 f : fs) w.test(to96(f), prefix, exp, RES, tail_bits, base);
  const double t = seconds_since(t0);
  *hits = RES[0];
  return fs.size() / t;
}

double run_lanes(const WidthBench &w, unsigned int lanes, int base, unsigned int exp, const std::vector<u128> &fs,
                 unsigned int *hits) {
  const tf_lane_test_t test = tf_lane_test(w.bits, lanes);
  // Leaves *hits unset, so the caller must check for a rate above 0 before it reads the count.
  if (test == nullptr) return 0.0;
  int tail_bits;
  int192 prefix;
  w.split(exp, base, w.bits - 1, &tail_bits, &prefix);
  std::vector<int96> f(fs.size()), r(fs.size());
  for (size_t i = 0; i < fs.size(); i++) f[i] = to96(fs[i]);
  unsigned int RES[RES_WORDS] = {0};
  const auto t0 = std::chrono::steady_clock::now();
  test(f.data(), static_cast<unsigned int>(f.size()), prefix, exp, tail_bits, base, r.data(), RES);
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
    // The conditional covers both comparisons: a negative base counts f when |b|^exp ≡ −1, a
    // positive one when it is ≡ 1. Each match adds 1.
    n += base < 0 ? r == f - 1 : r == 1;
  }
  const double t = seconds_since(t0);
  *hits = n;
  return fs.size() / t;
}

// The CPU-sieve kernel through the CPU device: candidates per second and
// worker, with the device's workers and lane width.
double run_launch(void (*kernel)(unsigned int, int, int96, unsigned int *, int, int192, unsigned int *),
                  const WidthBench &w, int base, unsigned int exp, int n, int workers) {
  int tail_bits;
  int192 prefix;
  w.split(exp, base, w.bits - 1, &tail_bits, &prefix);
  // Rounds down to whole blocks; with 256 threads per block, 200000 candidates would become
  // 199936. The rate uses this count, not n.
  const int entries = (n / THREADS_PER_BLOCK) * THREADS_PER_BLOCK;
  std::vector<unsigned int> table(entries);
  // Consecutive offsets stand in for a sieve's output, so the figure holds kernel and launch cost
  // but no sieving.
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
  // The launch may return before the kernel has finished, so the clock is read only after this
  // wait; the buffers are freed after it too.
  cudaDeviceSynchronize();
  const double t = seconds_since(t0);
  cudaFree(d_ktab);
  cudaFree(d_res);
  return entries / t / workers;
}

// Starts from the environment's knobs, so settings other than these three still apply. run_launch
// waits for its kernel and frees its buffers before returning, so no work is pending when the
// knobs change.
void set_device(int workers, int lanes) {
  cpudev_knobs k = cpudev_knobs_from_env();
  k.workers = workers;
  k.mp_count = workers;
  k.lanes = lanes;
  cpudev_reset_knobs_for_tests(k);
}

// A figure of a column, or n/a for a form that this CPU lacks.
std::string figure(double value, bool present, const char *format) {
  if (!present) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// The heading of a lane column: its lane group, or n/a.
std::string lanes_label(unsigned int lanes) { return lanes != 0 ? "lanes " + std::to_string(lanes) : "lanes n/a"; }

}  // namespace

int main(int argc, char **argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 200000;
  const int all = static_cast<int>(std::thread::hardware_concurrency());
  const WidthBench widths[] = {
      {64, "64", tf64::host_test_FC96, exponent_split_64},
      {75, "75", tf75::host_test_FC96, exponent_split_75},
      {95, "95", tf95::host_test_FC96, exponent_split_95},
  };
  void (*kernels[])(unsigned int, int, int96, unsigned int *, int, int192, unsigned int *) = {torqix_64, torqix_75,
                                                                                              torqix_95};
  std::printf("candidates per second on one core, %d candidates per figure (f in the top bit level)\n", n);
  // the two lane widths of this CPU (AVX2 and AVX-512), 0 where it has fewer;
  // the columns of a form it lacks read n/a
  std::vector<unsigned int> lw = tf_lane_widths(64);
  while (lw.size() < 2) lw.insert(lw.begin(), 0u);
  const unsigned int narrow = lw[lw.size() - 2], wide = lw.back();
  std::printf("%-5s %-11s %-6s %11s %11s %11s %11s %8s %8s %8s\n", "width", "exp", "base", "scalar",
              lanes_label(narrow).c_str(), lanes_label(wide).c_str(), "native ref", "wide/sc", "wide/ref", "big/sml");
  for (int wi = 0; wi < 3; wi++) {
    const WidthBench &w = widths[wi];
    for (unsigned int exp : {4194319u, 2147483659u}) {
      const std::vector<u128> fs = candidates(w.bits, exp, n);
      for (int base : {3, 997}) {
        unsigned int h[4];
        const double scalar = run_device_function(w, base, exp, fs, &h[0]);
        const double l8 = narrow ? run_lanes(w, narrow, base, exp, fs, &h[1]) : 0.0;
        const double l16 = wide ? run_lanes(w, wide, base, exp, fs, &h[2]) : 0.0;
        const double ref = run_reference(base, exp, fs, &h[3]);
        static double small16;
        if (base == 3) small16 = l16;
        std::printf("%-5s %-11u %-6d %11.0f %11s %11s %11.0f %8s %8s", w.name, exp, base, scalar,
                    figure(l8, narrow != 0, "%.0f").c_str(), figure(l16, wide != 0, "%.0f").c_str(), ref,
                    figure(l16 / scalar, wide != 0, "%.2f").c_str(), figure(l16 / ref, wide != 0, "%.2f").c_str());
        if (base == 997) std::printf(" %8s", figure(l16 / small16, wide != 0, "%.2f").c_str());
        std::printf("\n");
        if (h[0] != h[3] || (l8 > 0 && h[1] != h[3]) || (l16 > 0 && h[2] != h[3]))
          std::printf("  verdicts differ from the reference: %u %u %u / %u\n", h[0], h[1], h[2], h[3]);
      }
    }
  }
  std::printf("lanes: the lane path in groups of that many threads; ref: native 128-bit modular exponentiation;\n"
              "big/sml: base 997 (separate multiplication) / base 3 (multiplication inside the reduction)\n\n");

  std::printf("torqix_* launched on the CPU device: candidates per second per worker, %d candidates\n", 16 * n);
  std::printf("%-5s %-11s %10s %10s %10s %10s %9s\n", "width", "exp", "1w scalar", "1w lanes", "all scalar",
              "all lanes", "scaling");
  for (int wi = 0; wi < 3; wi++) {
    for (unsigned int exp : {4194319u, 2147483659u}) {
      double r[4];
      int i = 0;
      for (int workers : {1, all})
        for (int lanes : {1, 0}) {
          set_device(workers, lanes);
          const int count = workers == 1 ? n : 16 * n;
          r[i++] = run_launch(kernels[wi], widths[wi], 3, exp, count, workers);
        }
      std::printf("%-5s %-11u %10.0f %10.0f %10.0f %10.0f %8.1fx\n", widths[wi].name, exp, r[0], r[1], r[2], r[3],
                  r[3] * all / r[1]);
    }
  }
  std::printf("all: %d workers; scaling: lanes at all workers / lanes at one worker (total rates)\n", all);
  return 0;
}
