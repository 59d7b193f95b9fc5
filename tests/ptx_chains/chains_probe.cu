// The probe kernel of the carry chains, built by nvcc into PTX with the cuda
// back end's flags; the tests run that PTX through the executor.  One
// thread per case.
#define TF_NO_KERNELS 1
#define TF_BITS 95
#include "kernels/tf_96bit.inc.cu"

#include "chains_probe.inc.h"

__global__ void chains_probe(const unsigned int *in, unsigned int *out, unsigned int cases, unsigned int rounds) {
  const unsigned int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < cases) chains_probe_case(in + CHAINS_IN * i, out + CHAINS_OUT * i, rounds);
}
