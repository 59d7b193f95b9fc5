// The GPU-sieve class launchers tf_class_64_gs, tf_class_75_gs and
// tf_class_95_gs and the pieces of them that stand on their own.
#ifndef TORQIX_TF_CLASS_GPUSIEVE_H
#define TORQIX_TF_CLASS_GPUSIEVE_H

#include "include/torqix.h"

// Each tests the class whose first k is k_min up to the stage's last k,
// k_max, with the kernel of its width (factors below 2^64, 2^75, 2^95) on
// the GPU sieve's bit array, chunk by chunk.  Prints the class's progress and
// factor lines; returns its factor count.
int tf_class_64_gs(unsigned long long k_min, unsigned long long k_max, mystuff_t *mystuff);
int tf_class_75_gs(unsigned long long k_min, unsigned long long k_max, mystuff_t *mystuff);
int tf_class_95_gs(unsigned long long k_min, unsigned long long k_max, mystuff_t *mystuff);

// Bytes of dynamic shared memory a GPU-sieve kernel block gets for its
// survivor list: process_size·4·pct/100, pct falling from 50 to 22 as
// GPUSievePrimes (already adjusted) grows.
int gs_shared_mem_required(int gpu_sieve_process_size, int gpu_sieve_primes);

// Static shared memory and headroom counted on top of the dynamic part.
#define GS_SHARED_MEM_STATIC_ALLOWANCE 1024

typedef void (*gs_kernel_t)(unsigned int exp, int base, int96 k_start, unsigned int *sieve_bits,
                            unsigned int process_bits, int tail_bits, int192 prefix_power, unsigned int *RES);

// Checks that a block of `kernel` can have shared_mem_required bytes of
// dynamic shared memory (plus the allowance) on the current device, opting
// the kernel in beyond the default per-block limit where the device allows
// it.  Prints the requirement at verbosity 3.  Ends the program with status 1
// when the memory is not there.  The device's per-block limits are queried
// at the first check of the run, and a kernel is opted in once for an amount.
void gs_check_shared_memory(mystuff_t *mystuff, gs_kernel_t kernel, int shared_mem_required);

// Forgets the device's limits and the kernels opted in (tests that give the
// process a new device).
void gs_forget_device_limits(void);

// Blocks and sieved candidates of one chunk that starts at k (k <= k_max):
// *numk is the class's candidates from k to k_max, raised to whole blocks
// when below gpu_sieve_size.  Returns the block count.
int gs_chunk_blocks(unsigned long long k, unsigned long long k_max, int gpu_sieve_size, int gpu_sieve_process_size,
                    unsigned long long *numk);

#endif  // TORQIX_TF_CLASS_GPUSIEVE_H
