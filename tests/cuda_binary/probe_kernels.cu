// Small kernels of known effect, for the tests of the CPU runtime stand-in.
#include "probe_kernels.h"

#include <cuda_runtime.h>

namespace {

struct triple {
  unsigned int a, b, c;
};

__global__ void probe_fill(unsigned int *out, triple t, unsigned int n) {
  const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = i * t.a + (t.b ^ t.c);
}

__global__ void probe_reverse(unsigned int *data) {
  extern __shared__ unsigned int run[];
  const unsigned int t = threadIdx.x, base = blockIdx.x * blockDim.x;
  run[t] = data[base + t];
  __syncthreads();
  data[base + t] = run[blockDim.x - 1 - t];
}

__global__ void probe_store(unsigned int *p, long long offset, unsigned int v) { p[offset] = v; }

}  // namespace

void launch_probe_fill(unsigned int *out, unsigned int a, unsigned int b, unsigned int c, unsigned int n, dim3 grid,
                       dim3 block, cudaStream_t stream) {
  probe_fill<<<grid, block, 0, stream>>>(out, triple{a, b, c}, n);
}

void launch_probe_reverse(unsigned int *data, dim3 grid, dim3 block, size_t shared) {
  probe_reverse<<<grid, block, shared>>>(data);
}

void launch_probe_store(unsigned int *p, long long offset, unsigned int v) { probe_store<<<1, 1>>>(p, offset, v); }

const void *probe_reverse_stub(void) { return reinterpret_cast<const void *>(&probe_reverse); }
