// Small kernels of known effect, for the tests of the CPU runtime stand-in:
// compiled by nvcc like the program's kernels, so that their launches go
// through the same host stubs and registration.
#ifndef TORQIX_TESTS_CUDA_BINARY_PROBE_KERNELS_H
#define TORQIX_TESTS_CUDA_BINARY_PROBE_KERNELS_H

#include <cuda_runtime_api.h>

// out[i] = i * a + (b ^ c) for i < n, i the thread's index in the grid; a, b
// and c reach the kernel as one structure by value, as the program's int96
// does.
void launch_probe_fill(unsigned int *out, unsigned int a, unsigned int b, unsigned int c, unsigned int n, dim3 grid,
                       dim3 block, cudaStream_t stream);
// Reverses each block's run of `data` through dynamic shared memory of
// `shared` bytes, with a barrier between the loads and the stores.
void launch_probe_reverse(unsigned int *data, dim3 grid, dim3 block, size_t shared);
// p[offset] = v, by one thread.
void launch_probe_store(unsigned int *p, long long offset, unsigned int v);
// The host stub of probe_reverse, for cudaFuncSetAttribute.
const void *probe_reverse_stub(void);

#endif  // TORQIX_TESTS_CUDA_BINARY_PROBE_KERNELS_H
