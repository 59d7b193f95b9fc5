// The CPU-sieve class launchers tf_class_64, tf_class_75 and tf_class_95 and
// the pieces of them that stand on their own.
#ifndef TORQIX_TF_CLASS_CPUSIEVE_H
#define TORQIX_TF_CLASS_CPUSIEVE_H

#include "include/torqix.h"

// Each tests the class whose first k is k_min up to the stage's last k,
// k_max, with the kernel of its width (factors below 2^64, 2^75, 2^95) on
// the tables of the CPU sieve, which sieve_init_class has prepared for the
// class.  Prints the class's progress and factor lines; returns its factor
// count.
int tf_class_64(unsigned long long k_min, unsigned long long k_max, mystuff_t *mystuff);
int tf_class_75(unsigned long long k_min, unsigned long long k_max, mystuff_t *mystuff);
int tf_class_95(unsigned long long k_min, unsigned long long k_max, mystuff_t *mystuff);

// SievePrimes after a class: raised by an eighth (to at most adjust_max)
// when the host waited more than 6 % of the class time, lowered by an eighth
// (to at least primes_min) when it waited less than 2 %.  Unchanged when the
// wait was not measured (wait_percent < 0), when adjusting is off, and in
// the start-up self-test.
int cs_adjusted_sieve_primes(int sieve_primes, float wait_percent, int sieve_primes_adjust, int adjust_max,
                             int primes_min, int mode);

// The next sleep interval while the host has nothing to fill: half as long
// again, at most 500000 µs.
unsigned int cs_next_sleep_interval(unsigned int interval_us);

// Share of the class's wall time, in percent, that the host waited for a
// free stream; WAIT_NOT_MEASURED when the class had at most 2·num_streams
// tables.
float cs_wait_percent(unsigned long long wait_us, unsigned long long class_ms, int tables, int num_streams);

// Watches the pipeline (tests): called before a host table is filled, and
// after a table has been handed to a stream (copy and kernel issued).
typedef struct {
  void (*before_fill)(void *ctx, int table);
  void (*after_dispatch)(void *ctx, int stream, int table);
  void *ctx;
} cs_observer_t;
extern cs_observer_t cs_observer;

#endif  // TORQIX_TF_CLASS_CPUSIEVE_H
