// A kernel that runs the survivor list of the GPU-sieve kernels alone and
// copies each block's list and count out, for the tests: its scalar form and
// its lane forms (deltas_probe.lanes.cpp).
#ifndef TORQIX_TESTS_KERNELS_DELTAS_PROBE_H
#define TORQIX_TESTS_KERNELS_DELTAS_PROBE_H

#include "torqix.h"

void deltas_probe(unsigned int *bits, unsigned int process_bits, unsigned int first, unsigned int capacity,
                  unsigned short *out, int *totals);

#endif  // TORQIX_TESTS_KERNELS_DELTAS_PROBE_H

// The body, for the namespace of the device source that includes this part.
#if defined(TORQIX_DELTAS_PROBE_BODY) && !defined(TORQIX_DELTAS_PROBE_BODY_DONE)
#define TORQIX_DELTAS_PROBE_BODY_DONE
struct deltas_probe_body {
  template <class T>
  static void run(const T &th, unsigned int *bits, unsigned int process_bits, unsigned int first,
                  unsigned int capacity, unsigned short *out, int *totals) {
    TQ_DYNAMIC_SHARED(th, unsigned short, k_deltas);
    int total;
    tf95::create_k_deltas(th, bits, process_bits, &total, k_deltas, first, capacity);
    const unsigned int n = static_cast<unsigned int>(total) > first ? static_cast<unsigned int>(total) - first : 0u;
    th.each_thread([&](unsigned int t) {
      for (unsigned int i = t; i < n && i < capacity; i += th.bdim()) out[th.bid() * process_bits + i] = k_deltas[i];
      if (t == 0) totals[th.bid()] = total;
    });
  }
};
#endif
