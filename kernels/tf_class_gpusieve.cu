// The GPU-sieve class launchers: a class is cut into chunks of at most
// gpu_sieve_size candidates; per chunk the GPU sieve writes the survivors
// into sieve_bits and the trial-factoring kernel of the launcher's width
// tests them, all on the default stream, one step after the other.
#include "kernels/tf_class_gpusieve.h"

#include <cstdio>
#include <cstdlib>

#include "engine/timer.h"
#include "io/output.h"
#include "io/status_line.h"
#include "kernels/tf_kernels.h"
#include "kernels/tf_report.h"
#include "sieve/gpusieve.h"

typedef void (*gs_split_t)(unsigned int exp, int base, int bit_min, int *tail_bits, int192 *prefix_power);

int gs_shared_mem_required(int gpu_sieve_process_size, int gpu_sieve_primes) {
  int pct;
  if (gpu_sieve_primes <= 309)
    pct = 50;
  else if (gpu_sieve_primes <= 1845)
    pct = 38;
  else if (gpu_sieve_primes <= 21813)
    pct = 30;
  else if (gpu_sieve_primes <= 67893)
    pct = 24;
  else
    pct = 22;
  return (int)(((long long)gpu_sieve_process_size * 4 * pct) / 100);
}

static void gs_shared_memory_hint(void) {
  printf("       You can lower GPUSieveProcessSize or increase GPUSievePrimes to lower\n");
  printf("       the amount of shared memory needed\n");
}

namespace {

// The device's shared memory per block, without and with opting in, as
// queried at the first check of the run.
struct gs_block_limits {
  bool queried;
  bool known;  // false: the query failed, and the per-block test is skipped
  int per_block;
  int per_block_optin;
};
gs_block_limits block_limits = {};

// The kernels opted in so far, with the dynamic amount each may use.
struct gs_opt_in {
  gs_kernel_t kernel;
  int bytes;
};
gs_opt_in opted_in[3] = {};

const gs_block_limits &device_block_limits(void) {
  gs_block_limits &l = block_limits;
  if (l.queried) return l;
  l.queried = true;
  int device = 0;
  if (cudaGetDevice(&device) != cudaSuccess ||
      cudaDeviceGetAttribute(&l.per_block, cudaDevAttrMaxSharedMemoryPerBlock, device) != cudaSuccess) {
    cudaGetLastError();  // the query is only a precaution; leave no error behind
    return l;
  }
  l.known = true;
  if (cudaDeviceGetAttribute(&l.per_block_optin, cudaDevAttrMaxSharedMemoryPerBlockOptin, device) !=
      cudaSuccess) {
    cudaGetLastError();
    l.per_block_optin = l.per_block;
  }
  return l;
}

// Lets `kernel` use `bytes` of dynamic shared memory per block; false when
// the device refuses.  A kernel already allowed as much is not asked again.
bool opt_in(gs_kernel_t kernel, int bytes) {
  for (const gs_opt_in &o : opted_in)
    if (o.kernel == kernel && o.bytes >= bytes) return true;
  if (cudaFuncSetAttribute(kernel, cudaFuncAttributeMaxDynamicSharedMemorySize, bytes) != cudaSuccess) return false;
  for (gs_opt_in &o : opted_in) {
    if (o.kernel == kernel || o.kernel == NULL) {
      o = gs_opt_in{kernel, bytes};
      break;
    }
  }
  return true;
}

}  // namespace

void gs_check_shared_memory(mystuff_t *mystuff, gs_kernel_t kernel, int shared_mem_required) {
  const int need = shared_mem_required + GS_SHARED_MEM_STATIC_ALLOWANCE;
  if (mystuff->verbosity >= 3) printf("shared_mem_required = %d bytes\n", need);

  if (need > mystuff->max_shared_mem_per_mp) {
    printf("ERROR: Not enough shared memory available!\n");
    printf("       Need %d bytes\n", need);
    gs_shared_memory_hint();
    exit(1);
  }

  // A block may use more than the default per-block amount only when the
  // kernel opts in, and never more than the device's opt-in limit.
  const gs_block_limits &l = device_block_limits();
  if (!l.known || need <= l.per_block) return;
  if (need > l.per_block_optin || !opt_in(kernel, shared_mem_required)) {
    printf("ERROR: Not enough shared memory available per block!\n");
    printf("       Need %d bytes, a block may use at most %d bytes\n", need,
           l.per_block_optin > l.per_block ? l.per_block_optin : l.per_block);
    gs_shared_memory_hint();
    exit(1);
  }
}

void gs_forget_device_limits(void) {
  block_limits = gs_block_limits{};
  for (gs_opt_in &o : opted_in) o = gs_opt_in{};
}

int gs_chunk_blocks(unsigned long long k, unsigned long long k_max, int gpu_sieve_size, int gpu_sieve_process_size,
                    unsigned long long *numk) {
  const unsigned long long size = (unsigned long long)(unsigned)gpu_sieve_size;
  const unsigned long long process = (unsigned long long)(unsigned)gpu_sieve_process_size;
  unsigned long long n = (k_max - k) / CLASS_COUNT + 1;  // = (k_max - k + 4620) / 4620, without overflow
  int blocks;
  if (n < size) {
    blocks = (int)((n + process - 1) / process);
    n = (unsigned long long)blocks * process;
  } else {
    blocks = (int)(size / process);
  }
  *numk = n;
  return blocks;
}

static int tf_class_gs(unsigned long long k_min, unsigned long long k_max, mystuff_t *mystuff, gs_kernel_t kernel,
                       gs_split_t split) {
  struct timeval timer;
  int tail_bits;
  int192 prefix_power;
  int launches = 0;

  gpusieve_init_exponent(mystuff);
  timer_init(&timer);
  split(mystuff->exp, mystuff->base, mystuff->bit_min, &tail_bits, &prefix_power);
  cudaMemset(mystuff->d_RES, 0, sizeof(unsigned int));

  // A class that begins past the stage's last k (a stage of fewer than
  // CLASS_COUNT values of k) has no candidate: it completes with count 0.
  const bool empty = k_min > k_max;
  if (!empty) gpusieve_init_class(mystuff, k_min);

  const int shared_mem_required = gs_shared_mem_required(mystuff->gpu_sieve_process_size, mystuff->gpu_sieve_primes);
  gs_check_shared_memory(mystuff, kernel, shared_mem_required);

  unsigned long long k = k_min;
  while (!empty) {
    unsigned long long numk;
    const int blocks =
        gs_chunk_blocks(k, k_max, mystuff->gpu_sieve_size, mystuff->gpu_sieve_process_size, &numk);
    gpusieve(mystuff, numk);

    int96 k_start;
    k_start.w0 = (unsigned int)(k & 0xffffffffull);
    k_start.w1 = (unsigned int)(k >> 32);
    k_start.w2 = 0;
    TQ_LAUNCH_SYNC(kernel, blocks, THREADS_PER_BLOCK, shared_mem_required, 0, mystuff->exp, mystuff->base, k_start,
                   (unsigned int *)mystuff->d_sieve_bits, (unsigned int)mystuff->gpu_sieve_process_size, tail_bits,
                   prefix_power, mystuff->d_RES);
    cudaDeviceSynchronize();
    launches += blocks;

    // the next chunk starts gpu_sieve_size candidates further on, if at or
    // below k_max (compared without letting k wrap past 2^64)
    const unsigned long long step = (unsigned long long)(unsigned)mystuff->gpu_sieve_size * CLASS_COUNT;
    if (step > k_max - k) break;
    k += step;
    gpusieve_init_class(mystuff, k);
  }

  // A failed read-back leaves the count of an earlier class behind; this
  // class must not report it again.
  if (cudaMemcpy(mystuff->h_RES, mystuff->d_RES, RES_WORDS * sizeof(unsigned int), cudaMemcpyDeviceToHost) !=
      cudaSuccess)
    mystuff->h_RES[0] = 0;
  mystuff->launch_count = launches;
  unsigned long long ms = timer_diff(&timer) / 1000;
  mystuff->class_ms = ms > 0 ? ms : 1;
  mystuff->wait_percent = WAIT_GPU_SIEVE;
  print_status_line(mystuff);

  tf_report_factors(mystuff);
  return (int)mystuff->h_RES[0];
}

int tf_class_95_gs(unsigned long long k_min, unsigned long long k_max, mystuff_t *mystuff) {
  return tf_class_gs(k_min, k_max, mystuff, torqix_95_gs, exponent_split_95);
}

int tf_class_75_gs(unsigned long long k_min, unsigned long long k_max, mystuff_t *mystuff) {
  return tf_class_gs(k_min, k_max, mystuff, torqix_75_gs, exponent_split_75);
}

int tf_class_64_gs(unsigned long long k_min, unsigned long long k_max, mystuff_t *mystuff) {
  return tf_class_gs(k_min, k_max, mystuff, torqix_64_gs, exponent_split_64);
}
