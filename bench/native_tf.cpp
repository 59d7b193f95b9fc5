// The native reference of the benchmarks: a plain trial factorer for R[b]p
// on all cores, written for the CPU and for nothing else.  Every k of the
// range is sieved by the first 2000 odd primes, and each survivor
// f = 2·k·p + 1 (f < 2^64) is tested for |b|^p ≡ ±1 (mod f) with a 64-bit
// Montgomery exponentiation; a factor that shares a prime with b − 1 is
// left out, as torqix leaves it out.  It prints the factors found and the
// time the search took.
//   bench_native_tf <base> <exp> <bit_min> <bit_max>   (OMP_NUM_THREADS sets the threads)
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

typedef unsigned __int128 u128;
typedef uint64_t u64;

// -f^-1 mod 2^64 for odd f
u64 neg_inverse(u64 f) {
  u64 x = f;  // right to 3 bits
  for (int i = 0; i < 5; i++) x *= 2 - f * x;
  return 0 - x;
}

// a·b·2^-64 mod f, for a, b < f < 2^64
inline u64 mulredc(u64 a, u64 b, u64 f, u64 ninv) {
  const u128 t = static_cast<u128>(a) * b;
  const u64 m = static_cast<u64>(t) * ninv;
  const u128 mf = static_cast<u128>(m) * f;
  // t + m·f is a multiple of 2^64; its high half may reach 2f
  const u64 carry = static_cast<u64>(t) != 0;  // the low halves sum to 0 or 2^64
  const u64 hi_t = static_cast<u64>(t >> 64), hi_mf = static_cast<u64>(mf >> 64);
  u64 u = hi_t + hi_mf;
  const bool over = u < hi_t;
  u += carry;
  const bool over2 = u < carry;
  if (over || over2 || u >= f) u -= f;
  return u;
}

// |b|^p ≡ 1 (b > 0) or ≡ f − 1 (b < 0) modulo f
bool divides(u64 babs, bool negative, unsigned p, u64 f) {
  const u64 ninv = neg_inverse(f);
  const u64 r = static_cast<u64>((static_cast<u128>(1) << 64) % f);  // 1 in Montgomery form
  const u64 r2 = static_cast<u64>((static_cast<u128>(r) * r) % f);
  const u64 bm = mulredc(babs % f, r2, f, ninv);
  u64 x = bm;
  for (int i = 30 - __builtin_clz(p); i >= 0; i--) {
    x = mulredc(x, x, f, ninv);
    if (p >> i & 1u) x = mulredc(x, bm, f, ninv);
  }
  const u64 one = r, minus_one = f - r;
  return negative ? x == minus_one : x == one;
}

u64 gcd(u64 a, u64 b) {
  while (b) {
    const u64 t = a % b;
    a = b;
    b = t;
  }
  return a;
}

std::vector<unsigned> odd_primes(int count) {
  std::vector<unsigned> ps;
  for (unsigned n = 3; static_cast<int>(ps.size()) < count; n += 2) {
    bool prime = true;
    for (unsigned q : ps) {
      if (q * q > n) break;
      if (n % q == 0) {
        prime = false;
        break;
      }
    }
    if (prime) ps.push_back(n);
  }
  return ps;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <base> <exp> <bit_min> <bit_max>\n", argv[0]);
    return 2;
  }
  const long long base = std::atoll(argv[1]);
  const unsigned p = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  const int bit_min = std::atoi(argv[3]), bit_max = std::atoi(argv[4]);
  if (bit_max > 64 || bit_min >= bit_max || p < 3) {
    std::fprintf(stderr, "f must stay below 2^64\n");
    return 2;
  }
  const u64 babs = static_cast<u64>(base < 0 ? -base : base);
  const u64 bm1 = static_cast<u64>(base - 1 < 0 ? -(base - 1) : base - 1);  // |b − 1|
  const u128 two_p = 2 * static_cast<u128>(p);
  const u64 k_lo = static_cast<u64>(((static_cast<u128>(1) << bit_min) + two_p - 2) / two_p);
  const u64 k_hi = static_cast<u64>(((static_cast<u128>(1) << bit_max) - 2) / two_p);  // f < 2^bit_max

  const std::vector<unsigned> primes = odd_primes(2000);
  // per prime q: k ≡ −(2p)^-1 (mod q) makes q divide f
  std::vector<unsigned> root(primes.size());
  for (size_t i = 0; i < primes.size(); i++) {
    const unsigned q = primes[i];
    const unsigned a = static_cast<unsigned>(two_p % q);
    unsigned inv = 1;
    for (unsigned e = q - 2, b = a; e; e >>= 1, b = static_cast<unsigned>(static_cast<u64>(b) * b % q))
      if (e & 1) inv = static_cast<unsigned>(static_cast<u64>(inv) * b % q);
    root[i] = (q - inv) % q;
  }

  const u64 block = 1u << 18;
  const u64 blocks = (k_hi - k_lo) / block + 1;
  std::vector<std::vector<u64>> found(blocks);
  const auto t0 = std::chrono::steady_clock::now();
#pragma omp parallel
  {
    std::vector<unsigned char> alive(block);
#pragma omp for schedule(dynamic, 4)
    for (u64 bi = 0; bi < blocks; bi++) {
      const u64 k0 = k_lo + bi * block;
      const u64 n = std::min<u64>(block, k_hi - k0 + 1);
      std::fill(alive.begin(), alive.begin() + n, 1);
      for (size_t i = 0; i < primes.size(); i++) {
        const unsigned q = primes[i];
        u64 j = (root[i] + q - k0 % q) % q;
        // q itself is no factor to remove
        if (2 * static_cast<u128>(k0 + j) * p + 1 == q) j += q;
        for (; j < n; j += q) alive[j] = 0;
      }
      for (u64 j = 0; j < n; j++) {
        if (!alive[j]) continue;
        const u64 f = static_cast<u64>(2 * static_cast<u128>(k0 + j) * p + 1);
        if (divides(babs, base < 0, p, f) && gcd(f, bm1) == 1) found[bi].push_back(f);
      }
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  int count = 0;
  for (const auto &v : found)
    for (u64 f : v) {
      std::printf("R[%lld]%u has a factor: %llu\n", base, p, static_cast<unsigned long long>(f));
      count++;
    }
  std::printf("native: %d factors, k %llu … %llu, %.3f s on %d threads\n", count,
              static_cast<unsigned long long>(k_lo), static_cast<unsigned long long>(k_hi), seconds,
              omp_get_max_threads());
  return 0;
}
