// One view of the device platform for all torqix sources.
//
// Under nvcc this is the CUDA runtime; under the host compiler it is our CPU
// device (cpudevice/), which offers the same runtime calls and the same
// device-side names.  Kernels are launched only through the macros below, so
// every launch site reads the same in both builds.
#ifndef TQ_CUDA_H
#define TQ_CUDA_H

// The host sources of the cuda back end (.cpp, built by the host compiler)
// see the CUDA runtime too: only the cpu back end defines TORQIX_CPU_DEVICE.
#if defined(__CUDACC__) || !defined(TORQIX_CPU_DEVICE)
#include <cuda_runtime.h>

// Launch a kernel that does not use block barriers or warp synchronisation.
#define TQ_LAUNCH(kernel, grid, block, shmem, stream, ...) \
  kernel<<<(grid), (block), (shmem), (stream)>>>(__VA_ARGS__)
// Launch a kernel whose threads meet at __syncthreads()/__syncwarp().
#define TQ_LAUNCH_SYNC(kernel, grid, block, shmem, stream, ...) \
  kernel<<<(grid), (block), (shmem), (stream)>>>(__VA_ARGS__)
// The dynamic shared array of a kernel, sized at launch.
#define TQ_DYNAMIC_SHARED(type, name) extern __shared__ type name[]

#else
#include "cpudevice.h"
#endif

#endif  // TQ_CUDA_H
