// The CPU-sieve class launchers: the host sieves the class into tables of k
// offsets and feeds them through num_streams streams to the trial-factoring
// kernel of the launcher's width, filling up to cpu_streams further tables
// while the device works on earlier ones.
#include "kernels/tf_class_cpusieve.h"

#include <unistd.h>

#include <cstdio>

#include "kernels/tf_kernels.h"
#include "kernels/tf_report.h"
#include "sieve/sieve.h"

cs_observer_t cs_observer = {NULL, NULL, NULL};

namespace {

typedef void (*cs_kernel_t)(unsigned int exp, int base, int96 k_start, unsigned int *ktab, int tail_bits,
                            int192 prefix_power, unsigned int *RES);
typedef void (*cs_split_t)(unsigned int exp, int base, int bit_min, int *tail_bits, int192 *prefix_power);

const unsigned int kSleepStartUs = 1000;
const unsigned int kSleepMaxUs = 500000;

int tf_class_cs(unsigned long long k_min, unsigned long long k_max, mystuff_t *mystuff, cs_kernel_t kernel,
                cs_split_t split) {
  struct timeval class_timer, wait_timer;
  timer_init(&class_timer);

  int tail_bits;
  int192 prefix_power;
  split(mystuff->exp, mystuff->base, mystuff->bit_min, &tail_bits, &prefix_power);

  cudaMemsetAsync(mystuff->d_RES, 0, sizeof(unsigned int), 0);
  timer_init(&wait_timer);

  const int num_streams = mystuff->num_streams;
  const int cpu_streams = mystuff->cpu_streams;
  const int tpg = mystuff->threads_per_grid;
  const int sieve_primes = mystuff->sieve_primes;

  // held[i]: host table stream i copied from last; fill[0 … ready − 1]:
  // filled tables waiting for a stream (the newest last), with the k at
  // which their sieving began; fill[ready …]: tables the host may fill
  int held[10];
  int fill[5];
  unsigned long long fill_k[5];
  for (int i = 0; i < num_streams; i++) held[i] = i;
  for (int j = 0; j < cpu_streams; j++) fill[j] = num_streams + j;

  int ready = 0;
  int tables = 0;
  unsigned long long next_k = k_min;
  bool more = next_k <= k_max;  // the class still has k to sieve
  unsigned long long wait_us = 0;
  unsigned int sleep_us = kSleepStartUs;
  // A stream whose query reports an error will never be seen idle: the
  // class ends, and the error stays pending for the caller's check.
  bool stream_error = false;

  while ((more || ready > 0) && !stream_error) {
    if (more && ready < cpu_streams) {
      sleep_us = kSleepStartUs;
      const int t = fill[ready];
      unsigned int *table = mystuff->h_ktab[t];
      if (tables > num_streams) wait_us += timer_diff(&wait_timer);
      if (cs_observer.before_fill) cs_observer.before_fill(cs_observer.ctx, t);
      sieve_candidates(tpg, table, sieve_primes);
      fill_k[ready] = next_k;
      ready++;
      tables++;
      const unsigned long long step = (unsigned long long)(table[tpg - 1] + 1u) * CLASS_COUNT;
      if (next_k + step < next_k) {
        more = false;  // past the largest k: nothing beyond can be sieved
      } else {
        next_k += step;
        more = next_k <= k_max;
      }
      timer_init(&wait_timer);
    } else if (mystuff->allow_sleep == 1) {
      usleep(sleep_us);
      sleep_us = cs_next_sleep_interval(sleep_us);
    }

    for (int i = 0; i < num_streams && ready > 0; i++) {
      const cudaError_t state = cudaStreamQuery(mystuff->stream[i]);
      if (state == cudaErrorNotReady) continue;
      if (state != cudaSuccess) {
        stream_error = true;
        break;
      }
      ready--;
      const int t = fill[ready];
      fill[ready] = held[i];
      held[i] = t;
      cudaMemcpyAsync(mystuff->d_ktab1[i], mystuff->h_ktab[t], (size_t)tpg * sizeof(unsigned int),
                      cudaMemcpyHostToDevice, mystuff->stream[i]);
      int96 k_start;
      k_start.w0 = (unsigned int)(fill_k[ready] & 0xffffffffULL);
      k_start.w1 = (unsigned int)(fill_k[ready] >> 32);
      k_start.w2 = 0;
      TQ_LAUNCH(kernel, tpg / THREADS_PER_BLOCK, THREADS_PER_BLOCK, 0, mystuff->stream[i], mystuff->exp,
                mystuff->base, k_start, mystuff->d_ktab1[i], tail_bits, prefix_power, mystuff->d_RES);
      if (cs_observer.after_dispatch) cs_observer.after_dispatch(cs_observer.ctx, i, t);
    }
  }

  if (cudaDeviceSynchronize() != cudaSuccess) printf("per class final cudaDeviceSynchronize failed!\n");
  // A failed read-back leaves the count of an earlier class behind; this
  // class must not report it again.
  if (cudaMemcpy(mystuff->h_RES, mystuff->d_RES, RES_WORDS * sizeof(unsigned int), cudaMemcpyDeviceToHost) !=
      cudaSuccess)
    mystuff->h_RES[0] = 0;

  mystuff->launch_count = tables;
  const unsigned long long ms = timer_diff(&class_timer) / 1000ULL;
  mystuff->class_ms = ms > 0 ? ms : 1;
  mystuff->wait_percent = cs_wait_percent(wait_us, mystuff->class_ms, tables, num_streams);

  print_status_line(mystuff);

  mystuff->sieve_primes =
      cs_adjusted_sieve_primes(mystuff->sieve_primes, mystuff->wait_percent, mystuff->sieve_primes_adjust,
                               mystuff->sieve_primes_adjust_max, mystuff->sieve_primes_min, mystuff->mode);

  tf_report_factors(mystuff);
  return (int)mystuff->h_RES[0];
}

}  // namespace

int cs_adjusted_sieve_primes(int sieve_primes, float wait_percent, int sieve_primes_adjust, int adjust_max,
                             int primes_min, int mode) {
  if (wait_percent < 0.0f || sieve_primes_adjust != 1 || mode == RUN_MODE_SIMPLE_SELFTEST) return sieve_primes;
  if (wait_percent > 6.0f && sieve_primes < adjust_max) {
    sieve_primes = (int)((long long)sieve_primes * 9 / 8);
    if (sieve_primes > adjust_max) sieve_primes = adjust_max;
  }
  if (wait_percent < 2.0f && sieve_primes > primes_min) {
    sieve_primes = (int)((long long)sieve_primes * 7 / 8);
    if (sieve_primes < primes_min) sieve_primes = primes_min;
  }
  return sieve_primes;
}

unsigned int cs_next_sleep_interval(unsigned int interval_us) {
  const unsigned int next = interval_us * 3u / 2u;
  return next > kSleepMaxUs ? kSleepMaxUs : next;
}

float cs_wait_percent(unsigned long long wait_us, unsigned long long class_ms, int tables, int num_streams) {
  if (tables <= 2 * num_streams) return WAIT_NOT_MEASURED;
  return (float)wait_us / ((float)class_ms * 10.0f);
}

int tf_class_95(unsigned long long k_min, unsigned long long k_max, mystuff_t *mystuff) {
  return tf_class_cs(k_min, k_max, mystuff, torqix_95, exponent_split_95);
}

int tf_class_75(unsigned long long k_min, unsigned long long k_max, mystuff_t *mystuff) {
  return tf_class_cs(k_min, k_max, mystuff, torqix_75, exponent_split_75);
}

int tf_class_64(unsigned long long k_min, unsigned long long k_max, mystuff_t *mystuff) {
  return tf_class_cs(k_min, k_max, mystuff, torqix_64, exponent_split_64);
}
