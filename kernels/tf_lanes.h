// The lane path's candidate test, called on the host, for the tests and
// benchmarks that hold it against the scalar path and exact arithmetic.
// Each width's lane unit records one entry per lane width this CPU runs.
#ifndef TF_LANES_H
#define TF_LANES_H

#include <algorithm>
#include <vector>

#include "torqix.h"

// Tests the candidates f[0 … n−1] as the kernels of `bits` do with groups of
// `lanes` threads, one group after the other: residue[i] = |base|^exp mod f[i]
// as the arithmetic computes it, and every factor recorded in RES as the
// kernels record it.
typedef void (*tf_lane_test_t)(const int96 *f, unsigned int n, int192 prefix_power, unsigned int exp, int tail_bits,
                               int base, int96 *residue, unsigned int *RES);

struct tf_lane_form {
  int bits;
  unsigned int lanes;
  tf_lane_test_t test;
};

inline std::vector<tf_lane_form> &tf_lane_forms() {
  static std::vector<tf_lane_form> forms;
  return forms;
}

// The lane test of `bits` for groups of `lanes` threads; null when this CPU
// does not run that width.
inline tf_lane_test_t tf_lane_test(int bits, unsigned int lanes) {
  for (const tf_lane_form &f : tf_lane_forms())
    if (f.bits == bits && f.lanes == lanes) return f.test;
  return nullptr;
}

// The lane widths of `bits` that this CPU runs, narrowest first.
inline std::vector<unsigned int> tf_lane_widths(int bits) {
  std::vector<unsigned int> w;
  for (const tf_lane_form &f : tf_lane_forms())
    if (f.bits == bits) w.push_back(f.lanes);
  std::sort(w.begin(), w.end());
  return w;
}

#endif  // TF_LANES_H
