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
#define TQ_DYNAMIC_SHARED(th, type, name) extern __shared__ type name[]

#if defined(__CUDACC__)
// A kernel's device code is a body run by a group of threads (a type with a
// template `static void run(const T &th, parameters…)`): on the GPU the
// group is one thread, and its indices come from the hardware.  The CPU
// device runs the same body for lane groups (cpudevice/cpudevice.h).
struct tq_threads {
  typedef unsigned int word;
  unsigned int t;  // threadIdx.x, read once
  __device__ __forceinline__ tq_threads() : t(threadIdx.x) {}
  __device__ __forceinline__ unsigned int tid() const { return t; }
  __device__ __forceinline__ unsigned int bid() const { return blockIdx.x; }
  __device__ __forceinline__ unsigned int bdim() const { return blockDim.x; }
  __device__ __forceinline__ unsigned int gdim() const { return gridDim.x; }
  __device__ __forceinline__ bool live() const { return true; }
  __device__ __forceinline__ void sync_block() const { __syncthreads(); }
  __device__ __forceinline__ void sync_warp() const { __syncwarp(); }
  // f(t) for the thread's index t; f(v…) for the thread's words v… when m
  // is set
  template <class F>
  __device__ __forceinline__ void each_thread(F f) const {
    f(t);
  }
  template <class F, class... V>
  __device__ __forceinline__ void with_lanes(bool m, F f, V... v) const {
    if (m) f(v...);
  }
  // p[i] where m is set (m is always set where the code asks)
  template <class E>
  __device__ __forceinline__ E gather(const E *p, unsigned int i, bool) const {
    return p[i];
  }
  // the run of n elements of the thread from p + t·n, and its element i
  template <class E>
  __device__ __forceinline__ const E *own_run(const E *p, unsigned int n) const {
    return p + t * n;
  }
  template <class E>
  __device__ __forceinline__ E load(const E *run, unsigned int i, bool) const {
    return run[i];
  }
  template <class E>
  __device__ __forceinline__ void scatter(E *p, unsigned int i, unsigned int v, bool m) const {
    if (m) p[i] = static_cast<E>(v);
  }
  // p[t] for the thread t
  template <class E>
  __device__ __forceinline__ unsigned int load_own(const E *p) const {
    return p[t];
  }
  // p[t] = v for the thread t (where m is set)
  template <class E>
  __device__ __forceinline__ void store_own(E *p, unsigned int v) const {
    p[t] = static_cast<E>(v);
  }
  template <class E>
  __device__ __forceinline__ void store_own_where(bool m, E *p, unsigned int v) const {
    if (m) p[t] = static_cast<E>(v);
  }
};
// The kernel function runs its body for the thread.
#define TQ_KERNEL_BODY(body, ...) body::run(tq_threads(), __VA_ARGS__)
#endif
// What the CPU device records of its kernels; nothing on the GPU.
#define TQ_REGISTER_KERNEL(kernel, body)
#define TQ_REGISTER_LANES(fn)

#else
#include "cpudevice.h"
#endif

#endif  // TQ_CUDA_H
