// gen_selftest: builds the table of known factors used by the self-test.
//
// The table holds 9915 factors f = 2*k*p + 1 of R[b]p = (b^p - 1)/(b - 1).
// A fixed set of rows is given verbatim; every other row is found here by
// searching candidates 2*k*p + 1 of chosen numbers: a small-prime sieve over
// k, a quadratic-residue filter, a Montgomery exponentiation and a GMP
// primality check.  Factors above 2^64 are products q1*q2 of two prime
// factors of the same number (both divide it, so the product does too).
//
// Everything is deterministic: the search runs on all cores, but each task
// writes its own slot and the selection afterwards is sequential, so a rerun
// writes the same files byte for byte.
//
// usage: gen_selftest <repo root>
//   writes selftest/selftest_data.cpp, selftest/selftest_data.h and
//   tests/selftest/selftest_components.inc below the root
//   (GEN_SELFTEST_THREADS=n sets the number of search threads);
// gen_selftest --probe <base> <exp> <k from> <k to>
//   prints the k of every prime factor 2kp + 1 of R[base]exp in that range.

#include <gmp.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

typedef unsigned __int128 u128;

static const int ROW_COUNT = 9915;
static const uint64_t K_LIMIT = 18301568359523242500ULL;  // largest k of the table

static void die(const char *msg)
{
  fprintf(stderr, "gen_selftest: %s\n", msg);
  exit(1);
}

// ------------------------------------------------------------ small helpers

static int bit_length(u128 x)
{
  int n = 0;
  while (x) {
    n++;
    x >>= 1;
  }
  return n;
}

static void to_mpz(mpz_t z, u128 x)
{
  mpz_set_ui(z, (unsigned long)(uint64_t)(x >> 64));
  mpz_mul_2exp(z, z, 64);
  mpz_add_ui(z, z, (unsigned long)(uint64_t)x);
}

static bool is_prime_u128(u128 x)
{
  mpz_t z;
  mpz_init(z);
  to_mpz(z, x);
  bool r = mpz_probab_prime_p(z, 40) > 0;
  mpz_clear(z);
  return r;
}

// b^p == 1 (mod f) and gcd(f, b - 1) == 1, in GMP
static bool divides_number(int b, uint64_t p, u128 f)
{
  mpz_t m, x, e, g;
  mpz_inits(m, x, e, g, NULL);
  to_mpz(m, f);
  mpz_set_si(x, b);
  mpz_mod(x, x, m);
  mpz_set_ui(e, (unsigned long)p);
  mpz_powm(x, x, e, m);
  bool ok = mpz_cmp_ui(x, 1) == 0;
  mpz_set_si(g, b - 1);
  mpz_abs(g, g);
  mpz_gcd(g, g, m);
  ok = ok && mpz_cmp_ui(g, 1) == 0;
  mpz_clears(m, x, e, g, NULL);
  return ok;
}

static uint64_t splitmix(uint64_t x)
{
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Jacobi symbol (a/n) for odd n > 0
static int jacobi(int64_t a, int64_t n)
{
  a %= n;
  if (a < 0) a += n;
  int t = 1;
  while (a != 0) {
    while ((a & 1) == 0) {
      a >>= 1;
      int64_t r = n & 7;
      if (r == 3 || r == 5) t = -t;
    }
    std::swap(a, n);
    if ((a & 3) == 3 && (n & 3) == 3) t = -t;
    a %= n;
  }
  return n == 1 ? t : 0;
}

// -------------------------------------------------------------- primes

static std::vector<uint32_t> small_primes(uint32_t limit)
{
  std::vector<char> comp(limit + 1, 0);
  std::vector<uint32_t> out;
  for (uint32_t i = 2; i <= limit; i++) {
    if (comp[i]) continue;
    out.push_back(i);
    for (uint64_t j = (uint64_t)i * i; j <= limit; j += i) comp[j] = 1;
  }
  return out;
}

static const std::vector<uint32_t> &base_primes()
{
  static std::vector<uint32_t> bp = small_primes(65536);
  return bp;
}

// primes in [lo, hi]
static std::vector<uint64_t> primes_in(uint64_t lo, uint64_t hi)
{
  std::vector<uint64_t> out;
  const uint64_t W = 1 << 20;
  for (uint64_t s = lo; s <= hi; s += W) {
    uint64_t e = std::min(hi, s + W - 1);
    std::vector<char> comp(e - s + 1, 0);
    for (uint32_t q : base_primes()) {
      uint64_t qq = (uint64_t)q * q;
      if (qq > e) break;
      uint64_t st = std::max(qq, (s + q - 1) / q * q);
      for (uint64_t j = st; j <= e; j += q) comp[j - s] = 1;
    }
    for (uint64_t x = s; x <= e; x++)
      if (x >= 2 && !comp[x - s]) out.push_back(x);
  }
  return out;
}

// the first `per` primes at each of `windows` evenly spaced starts in [lo, hi)
static std::vector<uint64_t> primes_sampled(uint64_t lo, uint64_t hi, int windows, int per)
{
  std::vector<uint64_t> out;
  uint64_t step = (hi - lo) / windows;
  for (int w = 0; w < windows; w++) {
    uint64_t s = lo + step * w;
    std::vector<uint64_t> ps = primes_in(s, std::min(hi - 1, s + 60 * (uint64_t)per + 2000));
    for (int i = 0; i < per && i < (int)ps.size(); i++) out.push_back(ps[i]);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// --------------------------------------------------------- factor search

static inline uint64_t mont_mul(uint64_t a, uint64_t b, uint64_t n, uint64_t ninv)
{
  u128 t = (u128)a * b;
  uint64_t m = (uint64_t)t * ninv;
  u128 u = (t + (u128)m * n) >> 64;
  uint64_t r = (uint64_t)u;
  return r >= n ? r - n : r;
}

// |b|^p mod n equals 1 (b > 0) or n - 1 (b < 0); n odd, n < 2^63
static bool powmod_hits(int b, uint64_t p, uint64_t n)
{
  uint64_t inv = n;
  for (int i = 0; i < 6; i++) inv *= 2 - n * inv;
  uint64_t ninv = (uint64_t)0 - inv;
  uint64_t one = (uint64_t)(((u128)1 << 64) % n);
  uint64_t x = (uint64_t)(((u128)(uint64_t)std::abs(b) << 64) % n);
  uint64_t r = x;
  for (int i = 62 - __builtin_clzll(p); i >= 0; i--) {
    r = mont_mul(r, r, n, ninv);
    if ((p >> i) & 1) r = mont_mul(r, x, n, ninv);
  }
  return b > 0 ? r == one : r == n - one;
}

// residues f mod M that a factor of R[b]p can have (the Jacobi rule)
struct ResidueFilter {
  uint32_t M = 1;
  std::vector<char> ok;
  explicit ResidueFilter(int b)
  {
    int a = std::abs(b);
    uint32_t m = (a % 2 == 0) ? 8 : 1;
    for (int s = 3; s <= a; s += 2) {
      if (a % s) continue;
      bool prime = true;
      for (int d = 3; d * d <= s; d += 2)
        if (s % d == 0) prime = false;
      if (!prime) continue;
      uint32_t t = (s % 4 == 1) ? s : 4 * s;
      m = m / std::__gcd(m, t) * t;
    }
    if (b < 0) m = m / std::__gcd(m, 4u) * 4;
    M = m;
    ok.assign(M, 0);
    for (uint32_t r = 0; r < M; r++) {
      if (std::__gcd(r, M) != 1) continue;
      int64_t n = (r % 2) ? r : r + M;
      ok[r] = jacobi(b, n) == 1;
    }
  }
};

// every k in [k_lo, k_hi] for which q = 2kp + 1 is a prime dividing R[b]p
static std::vector<uint64_t> search_factors(int b, uint64_t p, uint64_t k_lo, uint64_t k_hi)
{
  static const std::vector<uint32_t> sp = [] {
    std::vector<uint32_t> v = small_primes(8192);
    v.erase(v.begin());  // no 2
    return v;
  }();
  ResidueFilter filt(b);
  std::vector<uint64_t> found;
  std::vector<uint32_t> kres(sp.size());  // k with 2kp + 1 == 0 (mod s)
  for (size_t i = 0; i < sp.size(); i++) {
    uint64_t s = sp[i];
    uint64_t t = (2 * (p % s)) % s;  // find t^-1 mod s
    uint64_t inv = 1;
    for (uint64_t e = s - 2, base = t; e; e >>= 1, base = base * base % s)
      if (e & 1) inv = inv * base % s;
    kres[i] = (uint32_t)((s - inv) % s);
  }
  const uint64_t W = 1 << 16;
  std::vector<char> dead(W);
  for (uint64_t seg = k_lo; seg <= k_hi; seg += W) {
    uint64_t n = std::min<uint64_t>(W, k_hi - seg + 1);
    std::fill(dead.begin(), dead.begin() + n, 0);
    for (size_t i = 0; i < sp.size(); i++) {
      uint64_t s = sp[i];
      uint64_t off = (kres[i] + s - seg % s) % s;
      for (uint64_t j = off; j < n; j += s) dead[j] = 1;
    }
    for (uint64_t j = 0; j < n; j++) {
      if (dead[j]) continue;
      uint64_t k = seg + j;
      u128 f = (u128)2 * k * p + 1;
      if (f >> 62) return found;
      uint64_t q = (uint64_t)f;
      if (!filt.ok[q % filt.M]) continue;
      if (!powmod_hits(b, p, q)) continue;
      if (!is_prime_u128(q)) continue;
      found.push_back(k);
    }
  }
  return found;
}

// --------------------------------------------------------------- rows

struct Row {
  uint32_t p = 0;
  int b = 0;
  int bit = 0;
  uint64_t k = 0;
  uint64_t k1 = 0, k2 = 0;  // components q_i = 2 k_i p + 1 of a composite f
};

static u128 row_f(const Row &r) { return (u128)2 * r.k * r.p + 1; }

static bool sensitive(const Row &r, uint64_t sieve_bound)
{
  // a prime factor small enough to be a CPU sieving prime, in the residue
  // classes mod 8 that the CPU sieve does not spare
  u128 f = row_f(r);
  if (r.k1 || f > sieve_bound) return false;
  int m = (int)(uint64_t)(f % 8);
  return m == 3 || m == 5;
}

struct Fixed {
  int row;
  int b;
  uint32_t p;
  int bit;
  uint64_t k;
};

static const Fixed FIXED[] = {
#include "fixed_rows.inc"
};

// --------------------------------------------------------------- families
// A family is a set of numbers R[b]p searched to a given depth; its prime
// factors feed prime rows, its pairs of prime factors composite rows.

struct Task {
  int fam;
  int b;
  uint64_t p;
  uint64_t k_lo, k_hi;
};

struct Family {
  int b;
  std::map<uint64_t, std::vector<uint64_t>> ks;  // p -> k of prime factors, ascending
};

static std::vector<Family> families;
static std::vector<Task> tasks;

static int add_family(int b)
{
  families.push_back(Family{b, {}});
  return (int)families.size() - 1;
}

static void add_tasks(int fam, const std::vector<uint64_t> &ps, int f_bits, int every = 1,
                      uint64_t k_lo = 1)
{
  for (size_t i = 0; i < ps.size(); i += every) {
    uint64_t khi = (uint64_t)((((u128)1 << f_bits) - 1) / (2 * ps[i]));
    if (khi >= k_lo) tasks.push_back(Task{fam, families[fam].b, ps[i], k_lo, khi});
  }
}

static void run_tasks()
{
  // longest first, for an even load; results go to fixed slots either way
  std::stable_sort(tasks.begin(), tasks.end(),
                   [](const Task &x, const Task &y) { return x.k_hi - x.k_lo > y.k_hi - y.k_lo; });
  std::vector<std::vector<uint64_t>> res(tasks.size());
  std::atomic<size_t> next(0);
  unsigned nt = std::max(1u, std::thread::hardware_concurrency());
  if (const char *e = getenv("GEN_SELFTEST_THREADS")) nt = std::max(1, atoi(e));  // any count gives the same table
  std::vector<std::thread> th;
  for (unsigned t = 0; t < nt; t++)
    th.emplace_back([&] {
      for (;;) {
        size_t i = next.fetch_add(1);
        if (i >= tasks.size()) return;
        res[i] = search_factors(tasks[i].b, tasks[i].p, tasks[i].k_lo, tasks[i].k_hi);
      }
    });
  for (auto &t : th) t.join();
  for (size_t i = 0; i < tasks.size(); i++) {
    std::vector<uint64_t> &v = families[tasks[i].fam].ks[tasks[i].p];
    v.insert(v.end(), res[i].begin(), res[i].end());
  }
  for (auto &f : families)
    for (auto &e : f.ks) {
      std::sort(e.second.begin(), e.second.end());
      e.second.erase(std::unique(e.second.begin(), e.second.end()), e.second.end());
    }
  tasks.clear();
}

// --------------------------------------------------------------- segments
// A segment is a run of free rows between fixed neighbours; its rows are
// drawn from a pool of candidates and then sorted by k.

enum Kind { PRIME, COMPOSITE };

struct Segment {
  int first, last;  // row numbers, inclusive
  int b;
  Kind kind;
  std::vector<int> fams;
  uint64_t k_lo, k_hi;
  int bit_lo, bit_hi;
  bool unique_exp;  // every row of the block has its own exponent
  std::vector<Row> pool;
  std::vector<int> sel;  // indices into pool
};

static std::vector<Segment> segments;
static uint64_t sieve_bound;  // largest prime of the CPU sieve's prime base

static uint64_t fixed_k(int row)
{
  for (const Fixed &f : FIXED)
    if (f.row == row) return f.k;
  die("no such fixed row");
  return 0;
}

static void add_segment(int first, int last, int b, Kind kind, std::vector<int> fams,
                        uint64_t k_lo, uint64_t k_hi, int bit_lo, int bit_hi, bool unique_exp)
{
  Segment s;
  s.first = first;
  s.last = last;
  s.b = b;
  s.kind = kind;
  s.fams = fams;
  s.k_lo = k_lo;
  s.k_hi = k_hi;
  s.bit_lo = bit_lo;
  s.bit_hi = bit_hi;
  s.unique_exp = unique_exp;
  segments.push_back(s);
}

static bool fits(const Segment &s, const Row &r)
{
  if (r.b != s.b || r.k < s.k_lo || r.k > s.k_hi || r.k > K_LIMIT) return false;
  if (r.bit < s.bit_lo || r.bit > s.bit_hi) return false;
  if ((s.kind == COMPOSITE) != (r.k1 != 0)) return false;
  return true;
}

static void build_pool(Segment &s)
{
  for (int fi : s.fams) {
    const Family &fam = families[fi];
    for (const auto &e : fam.ks) {
      uint64_t p = e.first;
      const std::vector<uint64_t> &ks = e.second;
      if (s.kind == PRIME) {
        for (uint64_t k : ks) {
          Row r;
          r.p = (uint32_t)p;
          r.b = fam.b;
          r.k = k;
          r.bit = bit_length(row_f(r)) - 1;
          if (fits(s, r)) s.pool.push_back(r);
        }
      } else {
        for (size_t i = 0; i < ks.size(); i++)
          for (size_t j = i + 1; j < ks.size(); j++) {
            u128 q1 = (u128)2 * ks[i] * p + 1, q2 = (u128)2 * ks[j] * p + 1;
            if (q1 <= sieve_bound || q2 <= sieve_bound) continue;
            u128 k = (u128)2 * ks[i] * ks[j] * p + ks[i] + ks[j];
            if (k > K_LIMIT) continue;
            Row r;
            r.p = (uint32_t)p;
            r.b = fam.b;
            r.k = (uint64_t)k;
            r.k1 = ks[i];
            r.k2 = ks[j];
            r.bit = bit_length(row_f(r)) - 1;
            if (fits(s, r)) s.pool.push_back(r);
          }
      }
    }
  }
  // a deterministic shuffle, so that rows are spread over the pool
  std::sort(s.pool.begin(), s.pool.end(), [](const Row &x, const Row &y) {
    uint64_t hx = splitmix(x.p * 0x100000001b3ULL ^ x.k), hy = splitmix(y.p * 0x100000001b3ULL ^ y.k);
    if (hx != hy) return hx < hy;
    return x.k < y.k;
  });
}

// ---------------------------------------------------------- selection state

struct State {
  std::set<std::pair<int, uint64_t>> used_exp;                // (b, p) in unique-exponent blocks
  std::set<std::tuple<int, uint64_t, uint64_t>> used_row;     // (b, p, k)
  std::map<std::pair<int, uint64_t>, int> rows_of;             // (b, p) -> rows
  int k1 = 0, sens = 0, multi = 0;

  void add(const Row &r, bool unique_exp)
  {
    if (unique_exp) used_exp.insert({r.b, r.p});
    used_row.insert(std::make_tuple(r.b, (uint64_t)r.p, r.k));
    int &n = rows_of[{r.b, r.p}];
    n++;
    if (n == 2) multi++;
    if (r.k == 1) k1++;
    if (sensitive(r, sieve_bound)) sens++;
  }
  void remove(const Row &r, bool unique_exp)
  {
    if (unique_exp) used_exp.erase({r.b, r.p});
    used_row.erase(std::make_tuple(r.b, (uint64_t)r.p, r.k));
    int &n = rows_of[{r.b, r.p}];
    if (n == 2) multi--;
    n--;
    if (r.k == 1) k1--;
    if (sensitive(r, sieve_bound)) sens--;
  }
  bool can_add(const Row &r, bool unique_exp) const
  {
    if (unique_exp && used_exp.count({r.b, r.p})) return false;
    if (used_row.count(std::make_tuple(r.b, (uint64_t)r.p, r.k))) return false;
    auto it = rows_of.find({r.b, r.p});
    if (it != rows_of.end() && it->second >= 6) return false;
    return true;
  }
};

static const int TARGET_K1 = 494, TARGET_SENS = 325, TARGET_MULTI = 339;

static int deviation(const State &st)
{
  return std::abs(st.k1 - TARGET_K1) + std::abs(st.sens - TARGET_SENS) +
         std::abs(st.multi - TARGET_MULTI);
}

// ------------------------------------------------------------------- main

int main(int argc, char **argv)
{
  if (argc == 6 && !strcmp(argv[1], "--probe")) {  // list the factors found in a k range
    std::vector<uint64_t> ks = search_factors(atoi(argv[2]), strtoull(argv[3], 0, 10),
                                              strtoull(argv[4], 0, 10), strtoull(argv[5], 0, 10));
    for (uint64_t k : ks) printf("%" PRIu64 "\n", k);
    return 0;
  }
  if (argc != 2) die("usage: gen_selftest <repo root>");
  std::string root = argv[1];

  // the CPU sieve's prime base: the first 200025 odd primes
  {
    std::vector<uint32_t> ps = small_primes(3000000);
    if (ps.size() < 200026) die("prime base too short");
    sieve_bound = ps[200025];
  }

  // check the fixed rows before anything is built on them
  for (const Fixed &f : FIXED) {
    u128 v = (u128)2 * f.k * f.p + 1;
    if (bit_length(v) - 1 != f.bit || !divides_number(f.b, f.p, v)) {
      fprintf(stderr, "fixed row %d fails\n", f.row);
      die("bad fixed row");
    }
  }

  // ---- families and their searches
  int n3 = add_family(-3), n5 = add_family(-5), n25 = add_family(-25), n97 = add_family(-97);
  int f2a = add_family(2), f2b = add_family(2), f2c = add_family(2), f2f = add_family(2);
  int f10p = add_family(10), f10s = add_family(10), f10q = add_family(10);

  std::vector<uint64_t> e3 = primes_in(2095987, 2199803), e5 = primes_in(1430801, 1499921),
                        e25 = primes_in(214603, 249989), e97 = primes_in(144539, 249911);
  add_tasks(n3, e3, 38);
  add_tasks(n3, e3, 43, 2, (1ULL << 37) / (2 * 2095987));
  add_tasks(n5, e5, 37);
  add_tasks(n5, e5, 42, 1, (1ULL << 36) / (2 * 1430801));
  add_tasks(n25, e25, 33);
  add_tasks(n25, e25, 39, 1, (1ULL << 32) / (2 * 214603));
  add_tasks(n97, e97, 33);
  add_tasks(n97, e97, 39, 2, (1ULL << 32) / (2 * 144539));
  // the top bit level of base -97 below the last row's k
  for (uint64_t p : e97)
    if (p >= 230000) tasks.push_back(Task{n97, -97, p, ((1ULL << 42) + 2 * p - 1) / (2 * p), 9963178});
  // both ends of every exponent range, searched to the block's top
  add_tasks(n3, {2095987, 2199803}, 46);
  add_tasks(n5, {1430801, 1499921}, 46);
  add_tasks(n25, {214603, 249989}, 42);
  add_tasks(n97, {144539, 249911}, 43);

  std::vector<uint64_t> p2a = primes_sampled(47000000, 54000000, 700, 12);
  add_tasks(f2a, p2a, 44);
  std::vector<uint64_t> p2b = primes_sampled(1000000000, 3200000000U, 3500, 20);
  add_tasks(f2b, p2b, 47);
  std::vector<uint64_t> p2c = primes_sampled(3250000000U, 3321933971U, 800, 16);
  p2c.erase(std::remove_if(p2c.begin(), p2c.end(), [](uint64_t p) { return p >= 3321933971U; }),
            p2c.end());
  add_tasks(f2c, p2c, 51);
  std::vector<uint64_t> p2f = primes_sampled(100003, 600000, 200, 10);
  add_tasks(f2f, p2f, 38);
  add_tasks(f2f, {100003}, 50);

  std::vector<uint64_t> p10p = primes_sampled(2500000, 2996179, 300, 12);
  add_tasks(f10p, p10p, 40);
  add_tasks(f10p, {2996179}, 50);
  std::vector<uint64_t> p10s = primes_sampled(400033, 2500000, 700, 12);
  add_tasks(f10s, p10s, 40);
  add_tasks(f10s, {400033}, 50);
  // the smallest exponent has no factor below 2^50; its first one lies here
  tasks.push_back(Task{f10s, 10, 400033, 3000000000ULL, 3100000000ULL});
  std::vector<uint64_t> p10q = primes_in(400033, 452000);
  add_tasks(f10q, p10q, 43);

  fprintf(stderr, "searching: %zu tasks\n", tasks.size());
  run_tasks();

  // ---- segments (free rows between fixed rows)
  const uint64_t KMAX = ~0ULL;
  add_segment(28, 600, -3, PRIME, {n3}, 3, 1095, 23, 45, true);
  add_segment(602, 800, -3, PRIME, {n3}, 1095, 40497, 23, 45, true);
  add_segment(802, 1025, -3, PRIME, {n3}, 40497, 11015295, 23, 45, true);
  add_segment(1028, 1600, -5, PRIME, {n5}, 1, 471, 21, 45, true);
  add_segment(1602, 1800, -5, PRIME, {n5}, 471, 20126, 21, 45, true);
  add_segment(1802, 2025, -5, PRIME, {n5}, 20126, 15735889, 21, 45, true);
  add_segment(2028, 2600, -25, PRIME, {n25}, 2, 520, 19, 41, true);
  add_segment(2602, 2800, -25, PRIME, {n25}, 520, 16788, 19, 41, true);
  add_segment(2802, 3025, -25, PRIME, {n25}, 16788, 9343342, 19, 41, true);
  add_segment(3028, 3068, -97, PRIME, {n97}, 1, 1, 18, 42, true);
  add_segment(3070, 3600, -97, PRIME, {n97}, 1, 311, 18, 42, true);
  add_segment(3602, 3800, -97, PRIME, {n97}, 311, 13137, 18, 42, true);
  add_segment(3802, 4025, -97, PRIME, {n97}, 13137, 9963178, 18, 42, true);

  const int a_fixed[] = {4027, 4029, 4052, 4084, 4097, 4115, 4133};
  for (int i = 0; i + 1 < 7; i++)
    if (a_fixed[i + 1] > a_fixed[i] + 1)
      add_segment(a_fixed[i] + 1, a_fixed[i + 1] - 1, 2, COMPOSITE, {f2a}, fixed_k(a_fixed[i]),
                  fixed_k(a_fixed[i + 1]), 64, 74, false);
  add_segment(4134, 5097, 2, COMPOSITE, {f2b}, 1, KMAX, 64, 74, false);
  add_segment(5098, 5271, 2, COMPOSITE, {f2b}, 1, KMAX, 75, 94, false);
  add_segment(5272, 5354, 2, PRIME, {f2a}, 1, KMAX, 17, 63, false);
  add_segment(5356, 5573, 2, PRIME, {f2c}, 1, KMAX, 17, 63, false);
  add_segment(5575, 5578, 2, COMPOSITE, {f2c}, fixed_k(5574), fixed_k(5579), 90, 92, false);
  add_segment(5580, 5582, 2, COMPOSITE, {f2c}, fixed_k(5579), fixed_k(5583), 94, 94, false);
  add_segment(5584, 6623, 2, PRIME, {f2b}, 1, KMAX, 17, 63, false);
  add_segment(6625, 6892, 2, PRIME, {f2f}, 1, KMAX, 17, 63, false);

  add_segment(6895, 8393, 10, PRIME, {f10p}, 1, KMAX, 20, 63, false);
  add_segment(8396, 8401, 10, COMPOSITE, {f10q}, fixed_k(8395), fixed_k(8402), 75, 83, false);
  add_segment(8403, 8411, 10, COMPOSITE, {f10q}, fixed_k(8402), fixed_k(8412), 75, 83, false);
  add_segment(8413, 8414, 10, COMPOSITE, {f10q}, fixed_k(8412), fixed_k(8415), 75, 83, false);
  add_segment(8416, 9786, 10, PRIME, {f10s}, 1, fixed_k(9787), 20, 63, false);
  add_segment(9788, 9910, 10, PRIME, {f10s, f10p}, 1, KMAX, 20, 63, false);
  add_segment(9912, 9912, 10, PRIME, {f10s, f10p}, 1, KMAX, 20, 63, false);
  add_segment(9913, 9913, 10, COMPOSITE, {f10s, f10p, f10q}, 1, fixed_k(9914), 64, 74, false);

  for (Segment &s : segments) {
    build_pool(s);
    fprintf(stderr, "rows %d-%d: pool %zu for %d rows\n", s.first, s.last, s.pool.size(),
            s.last - s.first + 1);
  }

  // ---- rows that must be present: the ends of the exponent ranges and the
  // top and bottom bit levels of blocks whose fixed rows do not reach them
  struct Need {
    int b;
    uint64_t p_or_0;  // exponent, or 0 for "any"
    int bit_or_m1;    // bit level, or -1 for "any"
  };
  const Need needs[] = {
      {-3, 2095987, -1}, {-3, 2199803, -1}, {-5, 1430801, -1}, {-5, 1499921, -1},
      {-25, 214603, -1}, {-25, 249989, -1}, {-97, 144539, -1}, {-97, 249911, -1},
      {-97, 0, 42},      {2, 100003, -1},   {10, 400033, -1},  {10, 2996179, -1},
      {10, 0, 20},
  };

  // ---- selection
  State st;
  std::vector<Row> table(ROW_COUNT + 1);
  std::vector<char> is_fixed(ROW_COUNT + 1, 0);
  for (const Fixed &f : FIXED) {
    Row r;
    r.p = f.p;
    r.b = f.b;
    r.bit = f.bit;
    r.k = f.k;
    table[f.row] = r;
    is_fixed[f.row] = 1;
  }
  auto in_unique_block = [](int b) { return b < 0; };
  for (const Fixed &f : FIXED)
    if (f.row != 8395) st.add(table[f.row], in_unique_block(f.b));
  // 8395 repeats the case of 9915: one number, one more row
  st.rows_of[{10, 422057}]++;
  if (st.rows_of[{10, 422057}] == 2) st.multi++;

  std::vector<std::vector<char>> forced(segments.size());
  for (size_t si = 0; si < segments.size(); si++) forced[si].assign(segments[si].pool.size(), 0);
  for (const Need &n : needs) {
    bool placed = false;
    for (size_t si = 0; si < segments.size() && !placed; si++) {
      Segment &s = segments[si];
      if (s.b != n.b) continue;
      if ((int)s.sel.size() >= s.last - s.first + 1) continue;
      for (size_t j = 0; j < s.pool.size() && !placed; j++) {
        const Row &r = s.pool[j];
        if (n.p_or_0 && r.p != n.p_or_0) continue;
        if (n.bit_or_m1 >= 0 && r.bit != n.bit_or_m1) continue;
        if (!st.can_add(r, s.unique_exp)) continue;
        s.sel.push_back((int)j);
        forced[si][j] = 1;
        st.add(r, s.unique_exp);
        placed = true;
      }
    }
    if (!placed) {
      fprintf(stderr, "no row for base %d exponent %" PRIu64 " bit %d\n", n.b, n.p_or_0, n.bit_or_m1);
      die("a required row was not found");
    }
  }

  // fill every segment, the scarcest first; a number not yet in the table
  // is preferred, so that the local search below starts with few repeats
  std::vector<size_t> order(segments.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [](size_t x, size_t y) {
    const Segment &a = segments[x], &b = segments[y];
    return (double)a.pool.size() / (a.last - a.first + 1) < (double)b.pool.size() / (b.last - b.first + 1);
  });
  for (size_t si : order) {
    Segment &s = segments[si];
    int need = s.last - s.first + 1;
    for (int pass = 0; pass < 2 && (int)s.sel.size() < need; pass++)
      for (size_t j = 0; j < s.pool.size() && (int)s.sel.size() < need; j++) {
        const Row &r = s.pool[j];
        if (forced[si][j] || std::find(s.sel.begin(), s.sel.end(), (int)j) != s.sel.end()) continue;
        if (!st.can_add(r, s.unique_exp)) continue;
        if (pass == 0 && st.rows_of.count({r.b, r.p}) && st.rows_of[{r.b, r.p}] > 0) continue;
        s.sel.push_back((int)j);
        st.add(r, s.unique_exp);
      }
    if ((int)s.sel.size() < need) {
      fprintf(stderr, "rows %d-%d: only %zu of %d\n", s.first, s.last, s.sel.size(), need);
      die("pool too small");
    }
  }
  fprintf(stderr, "before adjusting: k=1 %d, sieve-sensitive %d, repeated numbers %d\n", st.k1,
          st.sens, st.multi);

  // local search: swap a free row for another candidate of its segment while
  // that brings the aggregate counts closer to their targets
  for (int round = 0; round < 50 && deviation(st) > 0; round++) {
    bool changed = false;
    for (size_t si = 0; si < segments.size() && deviation(st) > 0; si++) {
      Segment &s = segments[si];
      std::vector<char> in_sel(s.pool.size(), 0);
      for (int j : s.sel) in_sel[j] = 1;
      for (size_t slot = 0; slot < s.sel.size() && deviation(st) > 0; slot++) {
        int cur = s.sel[slot];
        if (forced[si][cur]) continue;
        int before = deviation(st);
        st.remove(s.pool[cur], s.unique_exp);
        int best = -1;
        for (size_t j = 0; j < s.pool.size(); j++) {
          if (in_sel[j] || forced[si][j]) continue;
          const Row &r = s.pool[j];
          if (!st.can_add(r, s.unique_exp)) continue;
          st.add(r, s.unique_exp);
          int d = deviation(st);
          st.remove(r, s.unique_exp);
          if (d < before) {
            best = (int)j;
            break;
          }
        }
        if (best < 0) {
          st.add(s.pool[cur], s.unique_exp);
          continue;
        }
        st.add(s.pool[best], s.unique_exp);
        in_sel[cur] = 0;
        in_sel[best] = 1;
        s.sel[slot] = best;
        changed = true;
      }
    }
    if (!changed) break;
  }
  fprintf(stderr, "after adjusting:  k=1 %d, sieve-sensitive %d, repeated numbers %d\n", st.k1,
          st.sens, st.multi);

  // place the rows, each segment sorted by k
  for (Segment &s : segments) {
    std::vector<Row> rows;
    for (int j : s.sel) rows.push_back(s.pool[j]);
    std::sort(rows.begin(), rows.end(), [](const Row &x, const Row &y) {
      if (x.k != y.k) return x.k < y.k;
      return x.p < y.p;
    });
    for (int i = 0; i < (int)rows.size(); i++) table[s.first + i] = rows[i];
  }

  // composite fixed rows: find their two components
  for (int row = 1; row <= ROW_COUNT; row++) {
    Row &r = table[row];
    if (r.p == 0) {
      fprintf(stderr, "row %d empty\n", row);
      die("unfilled row");
    }
    if (!is_fixed[row] || is_prime_u128(row_f(r))) continue;
    u128 f = row_f(r);
    bool done = false;
    for (uint64_t j = 1; !done; j++) {
      u128 q = (u128)2 * j * r.p + 1;
      if (q * q > f) break;
      if (f % q) continue;
      u128 q2 = f / q;
      if (!is_prime_u128(q) || !is_prime_u128(q2) || (q2 - 1) % (2 * (u128)r.p)) die("odd fixed row");
      r.k1 = j;
      r.k2 = (uint64_t)((q2 - 1) / (2 * (u128)r.p));
      done = true;
    }
    if (!done) die("fixed composite row not split");
  }

  // final check of every row in exact arithmetic
  for (int row = 1; row <= ROW_COUNT; row++) {
    const Row &r = table[row];
    u128 f = row_f(r);
    if (bit_length(f) - 1 != r.bit || !divides_number(r.b, r.p, f)) die("row check failed");
    if (r.k1) {
      u128 q1 = (u128)2 * r.k1 * r.p + 1, q2 = (u128)2 * r.k2 * r.p + 1;
      if (q1 * q2 != f || q1 <= sieve_bound || q2 <= sieve_bound) die("component check failed");
    } else if (!is_prime_u128(f)) {
      die("composite row without components");
    }
  }

  // ---- output
  std::string cpp = root + "/selftest/selftest_data.cpp";
  std::string hdr = root + "/selftest/selftest_data.h";
  std::string inc = root + "/tests/selftest/selftest_components.inc";
  const char *banner = "// Generated by tools/gen_selftest (regen.sh); do not edit by hand.\n";

  FILE *fh = fopen(hdr.c_str(), "w");
  if (!fh) die("cannot write the header");
  fprintf(fh, "%s", banner);
  fprintf(fh,
          "//\n"
          "// The table of known factors of the self-test: row i (counted from 0) is\n"
          "// the factor f = 2 * k * exp + 1 of R[base]exp = (base^exp - 1)/(base - 1),\n"
          "// with 2^bit_min <= f < 2^(bit_min + 1).  The four arrays run in parallel.\n"
          "#ifndef SELFTEST_DATA_H\n"
          "#define SELFTEST_DATA_H\n"
          "\n"
          "#define SELFTEST_CASE_COUNT %d\n"
          "\n"
          "// one known factor\n"
          "typedef struct {\n"
          "  unsigned int exp;\n"
          "  int base;\n"
          "  int bit_min;\n"
          "  unsigned long long k;\n"
          "} selftest_case_t;\n"
          "\n"
          "extern const unsigned int selftest_exp[SELFTEST_CASE_COUNT];\n"
          "extern const int selftest_base[SELFTEST_CASE_COUNT];\n"
          "extern const int selftest_bit_min[SELFTEST_CASE_COUNT];\n"
          "extern const unsigned long long selftest_k[SELFTEST_CASE_COUNT];\n"
          "\n"
          "// row `index` (0 ... SELFTEST_CASE_COUNT - 1) of the table\n"
          "static inline selftest_case_t selftest_cases(int index)\n"
          "{\n"
          "  selftest_case_t c;\n"
          "  c.exp = selftest_exp[index];\n"
          "  c.base = selftest_base[index];\n"
          "  c.bit_min = selftest_bit_min[index];\n"
          "  c.k = selftest_k[index];\n"
          "  return c;\n"
          "}\n"
          "\n"
          "#endif\n",
          ROW_COUNT);
  fclose(fh);

  FILE *fc = fopen(cpp.c_str(), "w");
  if (!fc) die("cannot write the table");
  fprintf(fc, "%s", banner);
  fprintf(fc, "#include \"selftest_data.h\"\n");
  auto emit = [&](const char *decl, int per_line, auto value) {
    fprintf(fc, "\n%s[SELFTEST_CASE_COUNT] = {\n", decl);
    for (int row = 1; row <= ROW_COUNT; row += per_line) {
      fprintf(fc, "  /* %4d */", row);
      for (int i = row; i < row + per_line && i <= ROW_COUNT; i++) fprintf(fc, " %s,", value(table[i]).c_str());
      fprintf(fc, "\n");
    }
    fprintf(fc, "};\n");
  };
  char buf[64];
  emit("const unsigned int selftest_exp", 8, [&](const Row &r) {
    snprintf(buf, sizeof buf, "%uU", r.p);
    return std::string(buf);
  });
  emit("const int selftest_base", 16, [&](const Row &r) {
    snprintf(buf, sizeof buf, "%d", r.b);
    return std::string(buf);
  });
  emit("const int selftest_bit_min", 16, [&](const Row &r) {
    snprintf(buf, sizeof buf, "%d", r.bit);
    return std::string(buf);
  });
  emit("const unsigned long long selftest_k", 6, [&](const Row &r) {
    snprintf(buf, sizeof buf, "%" PRIu64 "ULL", r.k);
    return std::string(buf);
  });
  fclose(fc);

  FILE *fi = fopen(inc.c_str(), "w");
  if (!fi) die("cannot write the components");
  fprintf(fi, "%s", banner);
  fprintf(fi,
          "// Rows whose factor is the product of two prime factors q1 * q2 of the same\n"
          "// number: { row (from 1), k1, k2 } with q_i = 2 * k_i * exp + 1.\n");
  int ncomp = 0;
  for (int row = 1; row <= ROW_COUNT; row++)
    if (table[row].k1) {
      fprintf(fi, "{%d, %" PRIu64 "ULL, %" PRIu64 "ULL},\n", row, table[row].k1, table[row].k2);
      ncomp++;
    }
  fclose(fi);
  fprintf(stderr, "written: %d rows, %d composite\n", ROW_COUNT, ncomp);
  return 0;
}
