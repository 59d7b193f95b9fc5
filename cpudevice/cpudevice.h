// torqix CPU device: the device-side names and the runtime calls of the
// platform, served by a pool of worker threads on the host.
//
// Under the host compiler every .cu source sees this header in place of the
// CUDA runtime.  A kernel is a function that names it and a body (a type
// with a template `run(th, parameters…)`) registered for it: the scalar
// reference form, run per thread, and lane forms (cpudevice/lanes-inl.h),
// run per lane group with one thread per lane of a vector.  A launch queues
// the kernel on a stream, and the workers run the blocks of the grid in
// parallel.  A block of a TQ_LAUNCH kernel runs its groups one after the
// other; one of a TQ_LAUNCH_SYNC kernel runs them as fibers on one worker, so
// that th.sync_block() and th.sync_warp() can switch between them.
//
// Arithmetic intrinsics give the results of the GPU instructions bit for bit
// (IEEE single precision rounded to nearest, no contraction, no flushing of
// denormals, saturating float-to-integer conversions, shifts of 32 or more
// giving 0 through tq_shl32/tq_shr32).
//
// The settings of the device (device count, versions, limits, lane width,
// injected failures, delays) and the hooks for tests are in
// cpudevice_knobs.h.  A fiber has a stack of 64 KiB
// (TQ_CPUDEV_FIBER_STACK_KB).
#ifndef TQ_CPUDEVICE_H
#define TQ_CPUDEVICE_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

// ------------------------------------------------------ function qualifiers
#define __global__
#define __device__
#define __host__
#define __forceinline__ inline __attribute__((always_inline))
#define __noinline__ __attribute__((noinline))
#define __launch_bounds__(...)
#define __shared__ static thread_local
#define __constant__

#define CUDART_VERSION 11020

// ----------------------------------------------------------------- vectors
struct uint3 {
  unsigned int x, y, z;
};

struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return uint3{x, y, z}; }
};

constexpr int warpSize = 32;

// ----------------------------------------------------------------- fences
__forceinline__ void __threadfence() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
__forceinline__ void __threadfence_block() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// ---------------------------------------------------------------- atomics
// GPU semantics on plain words; atomic across all workers.
__forceinline__ unsigned int atomicInc(unsigned int *address, unsigned int limit) {
  unsigned int old = __atomic_load_n(address, __ATOMIC_RELAXED);
  unsigned int next;
  do {
    next = (old >= limit) ? 0u : old + 1u;
  } while (!__atomic_compare_exchange_n(address, &old, next, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
  return old;
}
__forceinline__ unsigned int atomicDec(unsigned int *address, unsigned int limit) {
  unsigned int old = __atomic_load_n(address, __ATOMIC_RELAXED);
  unsigned int next;
  do {
    next = (old == 0u || old > limit) ? limit : old - 1u;
  } while (!__atomic_compare_exchange_n(address, &old, next, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
  return old;
}
__forceinline__ unsigned int atomicAdd(unsigned int *a, unsigned int v) { return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST); }
__forceinline__ int atomicAdd(int *a, int v) { return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST); }
__forceinline__ unsigned long long atomicAdd(unsigned long long *a, unsigned long long v) {
  return __atomic_fetch_add(a, v, __ATOMIC_SEQ_CST);
}
__forceinline__ unsigned int atomicSub(unsigned int *a, unsigned int v) { return __atomic_fetch_sub(a, v, __ATOMIC_SEQ_CST); }
__forceinline__ int atomicSub(int *a, int v) { return __atomic_fetch_sub(a, v, __ATOMIC_SEQ_CST); }
__forceinline__ unsigned int atomicOr(unsigned int *a, unsigned int v) { return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST); }
__forceinline__ int atomicOr(int *a, int v) { return __atomic_fetch_or(a, v, __ATOMIC_SEQ_CST); }
__forceinline__ unsigned int atomicAnd(unsigned int *a, unsigned int v) { return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST); }
__forceinline__ int atomicAnd(int *a, int v) { return __atomic_fetch_and(a, v, __ATOMIC_SEQ_CST); }
__forceinline__ unsigned int atomicXor(unsigned int *a, unsigned int v) { return __atomic_fetch_xor(a, v, __ATOMIC_SEQ_CST); }
__forceinline__ unsigned int atomicExch(unsigned int *a, unsigned int v) { return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST); }
__forceinline__ int atomicExch(int *a, int v) { return __atomic_exchange_n(a, v, __ATOMIC_SEQ_CST); }
__forceinline__ unsigned int atomicCAS(unsigned int *a, unsigned int compare, unsigned int v) {
  __atomic_compare_exchange_n(a, &compare, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return compare;
}
__forceinline__ int atomicCAS(int *a, int compare, int v) {
  __atomic_compare_exchange_n(a, &compare, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return compare;
}
__forceinline__ unsigned long long atomicCAS(unsigned long long *a, unsigned long long compare, unsigned long long v) {
  __atomic_compare_exchange_n(a, &compare, v, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return compare;
}
__forceinline__ unsigned int atomicMax(unsigned int *a, unsigned int v) {
  unsigned int old = __atomic_load_n(a, __ATOMIC_RELAXED);
  while (old < v && !__atomic_compare_exchange_n(a, &old, v, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
  }
  return old;
}
__forceinline__ int atomicMax(int *a, int v) {
  int old = __atomic_load_n(a, __ATOMIC_RELAXED);
  while (old < v && !__atomic_compare_exchange_n(a, &old, v, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
  }
  return old;
}
__forceinline__ unsigned int atomicMin(unsigned int *a, unsigned int v) {
  unsigned int old = __atomic_load_n(a, __ATOMIC_RELAXED);
  while (old > v && !__atomic_compare_exchange_n(a, &old, v, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
  }
  return old;
}
__forceinline__ int atomicMin(int *a, int v) {
  int old = __atomic_load_n(a, __ATOMIC_RELAXED);
  while (old > v && !__atomic_compare_exchange_n(a, &old, v, true, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED)) {
  }
  return old;
}

// -------------------------------------------------------- integer intrinsics
__forceinline__ int __popc(unsigned int x) { return __builtin_popcount(x); }
__forceinline__ int __popcll(unsigned long long x) { return __builtin_popcountll(x); }
__forceinline__ int __clz(int x) { return x == 0 ? 32 : __builtin_clz(static_cast<unsigned int>(x)); }
__forceinline__ int __clzll(long long x) { return x == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(x)); }
__forceinline__ int __ffs(int x) { return __builtin_ffs(x); }
__forceinline__ int __ffsll(long long x) { return __builtin_ffsll(x); }
__forceinline__ unsigned int __brev(unsigned int x) {
  x = ((x >> 1) & 0x55555555u) | ((x & 0x55555555u) << 1);
  x = ((x >> 2) & 0x33333333u) | ((x & 0x33333333u) << 2);
  x = ((x >> 4) & 0x0f0f0f0fu) | ((x & 0x0f0f0f0fu) << 4);
  return __builtin_bswap32(x);
}
__forceinline__ unsigned int __umulhi(unsigned int a, unsigned int b) {
  return static_cast<unsigned int>((static_cast<unsigned long long>(a) * b) >> 32);
}
__forceinline__ int __mulhi(int a, int b) {
  return static_cast<int>(static_cast<unsigned long long>(static_cast<long long>(a) * b) >> 32);
}
__forceinline__ unsigned long long __umul64hi(unsigned long long a, unsigned long long b) {
  return static_cast<unsigned long long>((static_cast<unsigned __int128>(a) * b) >> 64);
}
__forceinline__ long long __mul64hi(long long a, long long b) {
  return static_cast<long long>(static_cast<unsigned __int128>(static_cast<__int128>(a) * b) >> 64);
}
// Funnel shifts of the pair hi:lo; the plain forms take the count modulo 32,
// the "c" forms clamp it to 32.
__forceinline__ unsigned int __funnelshift_l(unsigned int lo, unsigned int hi, unsigned int shift) {
  unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
  return static_cast<unsigned int>((v << (shift & 31u)) >> 32);
}
__forceinline__ unsigned int __funnelshift_lc(unsigned int lo, unsigned int hi, unsigned int shift) {
  unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
  unsigned int n = shift > 32u ? 32u : shift;
  return static_cast<unsigned int>((v << n) >> 32);
}
__forceinline__ unsigned int __funnelshift_r(unsigned int lo, unsigned int hi, unsigned int shift) {
  unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
  return static_cast<unsigned int>(v >> (shift & 31u));
}
__forceinline__ unsigned int __funnelshift_rc(unsigned int lo, unsigned int hi, unsigned int shift) {
  unsigned long long v = (static_cast<unsigned long long>(hi) << 32) | lo;
  unsigned int n = shift > 32u ? 32u : shift;
  return static_cast<unsigned int>(v >> n);
}
// Shifts as the GPU's shl/shr: a count of 32 or more gives 0.
__forceinline__ unsigned int tq_shl32(unsigned int x, unsigned int n) { return n >= 32u ? 0u : x << n; }
__forceinline__ unsigned int tq_shr32(unsigned int x, unsigned int n) { return n >= 32u ? 0u : x >> n; }
__forceinline__ unsigned long long tq_shl64(unsigned long long x, unsigned int n) { return n >= 64u ? 0ull : x << n; }
__forceinline__ unsigned long long tq_shr64(unsigned long long x, unsigned int n) { return n >= 64u ? 0ull : x >> n; }

__forceinline__ int min(int a, int b) { return a < b ? a : b; }
__forceinline__ int max(int a, int b) { return a > b ? a : b; }
__forceinline__ unsigned int min(unsigned int a, unsigned int b) { return a < b ? a : b; }
__forceinline__ unsigned int max(unsigned int a, unsigned int b) { return a > b ? a : b; }
__forceinline__ unsigned int min(int a, unsigned int b) { return min(static_cast<unsigned int>(a), b); }
__forceinline__ unsigned int max(int a, unsigned int b) { return max(static_cast<unsigned int>(a), b); }
__forceinline__ unsigned int min(unsigned int a, int b) { return min(a, static_cast<unsigned int>(b)); }
__forceinline__ unsigned int max(unsigned int a, int b) { return max(a, static_cast<unsigned int>(b)); }
__forceinline__ long long min(long long a, long long b) { return a < b ? a : b; }
__forceinline__ long long max(long long a, long long b) { return a > b ? a : b; }
__forceinline__ unsigned long long min(unsigned long long a, unsigned long long b) { return a < b ? a : b; }
__forceinline__ unsigned long long max(unsigned long long a, unsigned long long b) { return a > b ? a : b; }
__forceinline__ unsigned int umin(unsigned int a, unsigned int b) { return a < b ? a : b; }
__forceinline__ unsigned int umax(unsigned int a, unsigned int b) { return a > b ? a : b; }

template <class T>
__forceinline__ T __ldg(const T *p) {
  return *p;
}

// ---------------------------------------------------------- float intrinsics
// Every operation rounds once, to nearest even (the build has no contraction
// and the workers keep FTZ/DAZ off).
__forceinline__ float __int_as_float(int x) {
  float f;
  std::memcpy(&f, &x, sizeof f);
  return f;
}
__forceinline__ int __float_as_int(float f) {
  int x;
  std::memcpy(&x, &f, sizeof x);
  return x;
}
__forceinline__ float __uint_as_float(unsigned int x) {
  float f;
  std::memcpy(&f, &x, sizeof f);
  return f;
}
__forceinline__ unsigned int __float_as_uint(float f) {
  unsigned int x;
  std::memcpy(&x, &f, sizeof x);
  return x;
}
__forceinline__ float __uint2float_rn(unsigned int x) { return static_cast<float>(x); }
__forceinline__ float __int2float_rn(int x) { return static_cast<float>(x); }
__forceinline__ float __ull2float_rn(unsigned long long x) { return static_cast<float>(x); }
__forceinline__ float __ll2float_rn(long long x) { return static_cast<float>(x); }
// Truncation toward zero, saturating: NaN gives 0, values below the range
// give its lower bound, values above it the upper bound.
__forceinline__ unsigned int __float2uint_rz(float f) {
  if (!(f > -1.0f)) return 0u;  // NaN, negative at or beyond -1
  if (f >= 4294967296.0f) return 0xffffffffu;
  return f < 0.0f ? 0u : static_cast<unsigned int>(f);
}
__forceinline__ int __float2int_rz(float f) {
  if (f != f) return 0;
  if (f >= 2147483648.0f) return 0x7fffffff;
  if (f <= -2147483648.0f) return static_cast<int>(0x80000000u);
  return static_cast<int>(f);
}
__forceinline__ unsigned int __float2uint_rn(float f) {
  if (f != f) return 0u;
  float r = std::nearbyintf(f);
  if (r <= 0.0f) return 0u;
  if (r >= 4294967296.0f) return 0xffffffffu;
  return static_cast<unsigned int>(r);
}
__forceinline__ int __float2int_rn(float f) {
  if (f != f) return 0;
  float r = std::nearbyintf(f);
  if (r >= 2147483648.0f) return 0x7fffffff;
  if (r <= -2147483648.0f) return static_cast<int>(0x80000000u);
  return static_cast<int>(r);
}
__forceinline__ float __fmaf_rn(float a, float b, float c) { return std::fmaf(a, b, c); }
__forceinline__ float __fmul_rn(float a, float b) { return a * b; }
__forceinline__ float __fadd_rn(float a, float b) { return a + b; }
__forceinline__ float __fsub_rn(float a, float b) { return a - b; }
__forceinline__ float __fdiv_rn(float a, float b) { return a / b; }
__forceinline__ float __frcp_rn(float a) { return 1.0f / a; }
__forceinline__ float __fsqrt_rn(float a) { return std::sqrt(a); }
__forceinline__ double __fma_rn(double a, double b, double c) { return std::fma(a, b, c); }
__forceinline__ double __dmul_rn(double a, double b) { return a * b; }
__forceinline__ double __dadd_rn(double a, double b) { return a + b; }

// ------------------------------------------------------------ runtime types
enum cudaError {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorCudartUnloading = 4,
  cudaErrorProfilerDisabled = 5,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidPitchValue = 12,
  cudaErrorInvalidSymbol = 13,
  cudaErrorInvalidHostPointer = 16,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidTexture = 18,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorInsufficientDriver = 35,
  cudaErrorCallRequiresNewerDriver = 36,
  cudaErrorMissingConfiguration = 52,
  cudaErrorPriorLaunchFailure = 53,
  cudaErrorInvalidDeviceFunction = 98,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorDeviceNotLicensed = 102,
  cudaErrorStartupFailure = 127,
  cudaErrorInvalidKernelImage = 200,
  cudaErrorDeviceUninitialized = 201,
  cudaErrorNoKernelImageForDevice = 209,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorIllegalState = 401,
  cudaErrorNotReady = 600,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorLaunchTimeout = 702,
  cudaErrorSetOnActiveProcess = 708,
  cudaErrorAssert = 710,
  cudaErrorHardwareStackError = 714,
  cudaErrorIllegalInstruction = 715,
  cudaErrorMisalignedAddress = 716,
  cudaErrorInvalidAddressSpace = 717,
  cudaErrorInvalidPc = 718,
  cudaErrorLaunchFailure = 719,
  cudaErrorNotPermitted = 800,
  cudaErrorNotSupported = 801,
  cudaErrorUnknown = 999
};
typedef enum cudaError cudaError_t;

struct CUstream_st;
typedef struct CUstream_st *cudaStream_t;

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4
};

enum cudaFuncCache {
  cudaFuncCachePreferNone = 0,
  cudaFuncCachePreferShared = 1,
  cudaFuncCachePreferL1 = 2,
  cudaFuncCachePreferEqual = 3
};

enum cudaFuncAttribute {
  cudaFuncAttributeMaxDynamicSharedMemorySize = 8,
  cudaFuncAttributePreferredSharedMemoryCarveout = 9
};

enum cudaDeviceAttr {
  cudaDevAttrMaxThreadsPerBlock = 1,
  cudaDevAttrMaxBlockDimX = 2,
  cudaDevAttrMaxBlockDimY = 3,
  cudaDevAttrMaxBlockDimZ = 4,
  cudaDevAttrMaxGridDimX = 5,
  cudaDevAttrMaxGridDimY = 6,
  cudaDevAttrMaxGridDimZ = 7,
  cudaDevAttrMaxSharedMemoryPerBlock = 8,
  cudaDevAttrTotalConstantMemory = 9,
  cudaDevAttrWarpSize = 10,
  cudaDevAttrMaxPitch = 11,
  cudaDevAttrMaxRegistersPerBlock = 12,
  cudaDevAttrClockRate = 13,
  cudaDevAttrTextureAlignment = 14,
  cudaDevAttrGpuOverlap = 15,
  cudaDevAttrMultiProcessorCount = 16,
  cudaDevAttrKernelExecTimeout = 17,
  cudaDevAttrIntegrated = 18,
  cudaDevAttrCanMapHostMemory = 19,
  cudaDevAttrComputeMode = 20,
  cudaDevAttrConcurrentKernels = 31,
  cudaDevAttrEccEnabled = 32,
  cudaDevAttrPciBusId = 33,
  cudaDevAttrPciDeviceId = 34,
  cudaDevAttrTccDriver = 35,
  cudaDevAttrMemoryClockRate = 36,
  cudaDevAttrGlobalMemoryBusWidth = 37,
  cudaDevAttrL2CacheSize = 38,
  cudaDevAttrMaxThreadsPerMultiProcessor = 39,
  cudaDevAttrAsyncEngineCount = 40,
  cudaDevAttrUnifiedAddressing = 41,
  cudaDevAttrPciDomainId = 50,
  cudaDevAttrComputeCapabilityMajor = 75,
  cudaDevAttrComputeCapabilityMinor = 76,
  cudaDevAttrMaxSharedMemoryPerMultiprocessor = 81,
  cudaDevAttrMaxRegistersPerMultiprocessor = 82,
  cudaDevAttrManagedMemory = 83,
  cudaDevAttrIsMultiGpuBoard = 84,
  cudaDevAttrMaxSharedMemoryPerBlockOptin = 97
};

// Device flags and allocation flags.
#define cudaDeviceScheduleAuto 0x00
#define cudaDeviceScheduleSpin 0x01
#define cudaDeviceScheduleYield 0x02
#define cudaDeviceScheduleBlockingSync 0x04
#define cudaDeviceBlockingSync 0x04
#define cudaDeviceScheduleMask 0x07
#define cudaDeviceMapHost 0x08
#define cudaDeviceLmemResizeToMax 0x10
#define cudaDeviceMask 0x1f
#define cudaHostAllocDefault 0x00
#define cudaHostAllocPortable 0x01
#define cudaHostAllocMapped 0x02
#define cudaHostAllocWriteCombined 0x04
#define cudaStreamDefault 0x00
#define cudaStreamNonBlocking 0x01

// Properties of a device (the members of a current runtime: no clock rates,
// which are read with cudaDeviceGetAttribute).
struct cudaDeviceProp {
  char name[256];
  size_t totalGlobalMem;
  size_t sharedMemPerBlock;
  int regsPerBlock;
  int warpSize;
  size_t memPitch;
  int maxThreadsPerBlock;
  int maxThreadsDim[3];
  int maxGridSize[3];
  size_t totalConstMem;
  int major;
  int minor;
  size_t textureAlignment;
  int multiProcessorCount;
  int integrated;
  int canMapHostMemory;
  int concurrentKernels;
  int ECCEnabled;
  int pciBusID;
  int pciDeviceID;
  int pciDomainID;
  int asyncEngineCount;
  int unifiedAddressing;
  int memoryBusWidth;
  int l2CacheSize;
  int persistingL2CacheMaxSize;
  int maxThreadsPerMultiProcessor;
  size_t sharedMemPerMultiprocessor;
  int regsPerMultiprocessor;
  int managedMemory;
  int isMultiGpuBoard;
  size_t sharedMemPerBlockOptin;
};

// --------------------------------------------------------- runtime calls
const char *cudaGetErrorString(cudaError_t error);
const char *cudaGetErrorName(cudaError_t error);
cudaError_t cudaGetLastError(void);
cudaError_t cudaPeekAtLastError(void);

cudaError_t cudaDriverGetVersion(int *version);
cudaError_t cudaRuntimeGetVersion(int *version);
cudaError_t cudaGetDeviceCount(int *count);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDevice(int *device);
cudaError_t cudaGetDeviceProperties(struct cudaDeviceProp *prop, int device);
cudaError_t cudaDeviceGetAttribute(int *value, enum cudaDeviceAttr attr, int device);
cudaError_t cudaSetDeviceFlags(unsigned int flags);
cudaError_t cudaGetDeviceFlags(unsigned int *flags);
cudaError_t cudaDeviceSetCacheConfig(enum cudaFuncCache config);
cudaError_t cudaDeviceSynchronize(void);
cudaError_t cudaDeviceReset(void);
cudaError_t cudaMemGetInfo(size_t *free_bytes, size_t *total_bytes);

cudaError_t cudaStreamCreate(cudaStream_t *stream);
cudaError_t cudaStreamCreateWithFlags(cudaStream_t *stream, unsigned int flags);
cudaError_t cudaStreamDestroy(cudaStream_t stream);
cudaError_t cudaStreamQuery(cudaStream_t stream);
cudaError_t cudaStreamSynchronize(cudaStream_t stream);

cudaError_t cudaMalloc(void **ptr, size_t size);
cudaError_t cudaFree(void *ptr);
cudaError_t cudaHostAlloc(void **ptr, size_t size, unsigned int flags);
cudaError_t cudaMallocHost(void **ptr, size_t size);
cudaError_t cudaFreeHost(void *ptr);

cudaError_t cudaMemcpy(void *dst, const void *src, size_t count, enum cudaMemcpyKind kind);
cudaError_t cudaMemcpyAsync(void *dst, const void *src, size_t count, enum cudaMemcpyKind kind,
                            cudaStream_t stream = 0);
cudaError_t cudaMemset(void *dst, int value, size_t count);
cudaError_t cudaMemsetAsync(void *dst, int value, size_t count, cudaStream_t stream = 0);

template <class T>
inline cudaError_t cudaMalloc(T **ptr, size_t size) {
  return cudaMalloc(reinterpret_cast<void **>(ptr), size);
}
template <class T>
inline cudaError_t cudaHostAlloc(T **ptr, size_t size, unsigned int flags) {
  return cudaHostAlloc(reinterpret_cast<void **>(ptr), size, flags);
}
template <class T>
inline cudaError_t cudaMallocHost(T **ptr, size_t size) {
  return cudaMallocHost(reinterpret_cast<void **>(ptr), size);
}

namespace tq_cpudev {
cudaError_t func_set_attribute(const void *func, enum cudaFuncAttribute attr, int value);
cudaError_t memcpy_symbol(void *dst, const void *src, size_t count);
// Makes `error` the pending error and returns it.
cudaError_t report_error(cudaError_t error);
}  // namespace tq_cpudev

// Records the dynamic shared memory opt-in of one kernel.
template <class F>
inline cudaError_t cudaFuncSetAttribute(F *func, enum cudaFuncAttribute attr, int value) {
  return tq_cpudev::func_set_attribute(reinterpret_cast<const void *>(func), attr, value);
}
template <class F>
inline cudaError_t cudaFuncSetCacheConfig(F *func, enum cudaFuncCache) {
  return func == nullptr ? cudaErrorInvalidDeviceFunction : cudaSuccess;
}

// __constant__ variables are plain globals; the copies are ordered on the
// default stream like cudaMemcpy.
template <class T>
inline cudaError_t cudaMemcpyToSymbol(T &symbol, const void *src, size_t count, size_t offset = 0,
                                      enum cudaMemcpyKind = cudaMemcpyHostToDevice) {
  if (offset > sizeof(T) || count > sizeof(T) - offset) return tq_cpudev::report_error(cudaErrorInvalidValue);
  return tq_cpudev::memcpy_symbol(reinterpret_cast<char *>(&symbol) + offset, src, count);
}
template <class T>
inline cudaError_t cudaMemcpyFromSymbol(void *dst, const T &symbol, size_t count, size_t offset = 0,
                                        enum cudaMemcpyKind = cudaMemcpyDeviceToHost) {
  if (offset > sizeof(T) || count > sizeof(T) - offset) return tq_cpudev::report_error(cudaErrorInvalidValue);
  return tq_cpudev::memcpy_symbol(dst, reinterpret_cast<const char *>(&symbol) + offset, count);
}

// ------------------------------------------------------------ thread groups
// A kernel's device code is a body that runs for a group of threads of one
// block: on the GPU a group is one thread; here it is one lane group (one
// thread per lane of a vector, cpudevice/lanes-inl.h) or, in the scalar
// reference path, one thread.  The body gets its group as a value and takes
// the thread and block indices from it: device code keeps no per-thread
// global state.  A block's groups run on one worker, one after the other, or
// as fibers that switch at the barriers (TQ_LAUNCH_SYNC).
namespace tq_cpudev {
struct block_run;

// What the device tells a group about itself.
struct group_ctx {
  uint3 block_idx;
  dim3 block_dim;
  dim3 grid_dim;
  unsigned first;  // linear index in the block of the group's first thread
  unsigned count;  // threads in the group (lanes past them are idle)
  uint3 thread;    // coordinates of the group's first thread
  block_run *run;  // the block's fibers; null when the block runs without
  void *dynamic_shared;
  cudaError_t *fault;  // the block's fault, for a barrier that cannot work
};

// Block barrier and warp barrier of the group's block.  The calls are
// opaque to the compiler, so memory (shared arrays included) is read anew
// after them.
void sync_block(const group_ctx &g);
void sync_warp(const group_ctx &g);
// Ends the kernel with a fault (cudaErrorIllegalInstruction, sticky).
[[noreturn]] void trap();
// A kernel function called like a host function (kernels are launched).
[[noreturn]] void kernel_called_directly(const char *name);
template <class... A>
[[noreturn]] void kernel_called_directly_with(const char *name, const A &...) {
  kernel_called_directly(name);
}

// The scalar reference group: one thread.
struct scalar_threads {
  typedef unsigned int word;
  const group_ctx *c;
  explicit scalar_threads(const group_ctx *ctx) : c(ctx) {}

  unsigned tid() const { return c->thread.x; }
  unsigned bid() const { return c->block_idx.x; }
  unsigned bdim() const { return c->block_dim.x; }
  unsigned gdim() const { return c->grid_dim.x; }
  uint3 thread_idx() const { return c->thread; }
  uint3 block_idx() const { return c->block_idx; }
  dim3 block_dim() const { return c->block_dim; }
  dim3 grid_dim() const { return c->grid_dim; }
  // every thread of a group is a thread of the block
  bool live() const { return true; }
  void sync_block() const { tq_cpudev::sync_block(*c); }
  void sync_warp() const { tq_cpudev::sync_warp(*c); }
  void *dynamic_shared() const { return c->dynamic_shared; }
  // f(t) for each thread t (its x index) of the group
  template <class F>
  void each_thread(F f) const {
    f(c->thread.x);
  }
  // f(v…) with the thread's words v… where the mask is set
  template <class F, class... V>
  void with_lanes(bool m, F f, V... v) const {
    if (m) f(v...);
  }
  // p[i] where m is set (m is always set where the code asks)
  template <class E>
  E gather(const E *p, unsigned i, bool) const {
    return p[i];
  }
  // the run of n elements of the thread from p + t·n, and its element i
  template <class E>
  const E *own_run(const E *p, unsigned n) const {
    return p + c->thread.x * n;
  }
  template <class E>
  E load(const E *run, unsigned i, bool) const {
    return run[i];
  }
  template <class E>
  void scatter(E *p, unsigned i, unsigned v, bool m) const {
    if (m) p[i] = static_cast<E>(v);
  }
  // p[t] for the thread t
  template <class E>
  unsigned load_own(const E *p) const {
    return p[c->thread.x];
  }
  // p[t] = v for the thread t (where m is set)
  template <class E>
  void store_own(E *p, unsigned v) const {
    p[c->thread.x] = static_cast<E>(v);
  }
  template <class E>
  void store_own_where(bool m, E *p, unsigned v) const {
    if (m) p[c->thread.x] = static_cast<E>(v);
  }
};
}  // namespace tq_cpudev

// Ends the kernel with a fault (cudaErrorIllegalInstruction, sticky).
inline void __trap() { tq_cpudev::trap(); }

// The dynamic shared array of a kernel, sized at launch.
#define TQ_DYNAMIC_SHARED(th, type, name) type *name = static_cast<type *>((th).dynamic_shared())

// ----------------------------------------------------------------- launches
namespace tq_cpudev {
// The arguments of a launch, captured by value and converted to the kernel's
// parameter types, as a launch does.
template <class... P>
struct kernel_args {
  std::tuple<typename std::decay<P>::type...> values;
};

// Runs a kernel's body for one group of threads with a launch's arguments.
typedef void (*group_entry_t)(const group_ctx &g, const void *args);

// Records the body of `kernel` for groups of `lanes` threads (1: the scalar
// reference).  Kernels register at program start; a launch runs the widest
// registered form that the device's lane width allows.
bool register_kernel(const void *kernel, const char *name, unsigned lanes, group_entry_t entry);

template <class G, class Body, class... P>
void run_group(const group_ctx &c, const void *p) {
  const kernel_args<P...> *a = static_cast<const kernel_args<P...> *>(p);
  const G g(&c);
  std::apply([&g](const auto &...v) { Body::run(g, v...); }, a->values);
}
// The entry of Body for groups G, with the parameter types of `kernel`.
template <class G, class Body, class... P>
constexpr group_entry_t group_entry(void (*)(P...)) {
  return &run_group<G, Body, P...>;
}

// Queues a kernel on a stream (checks the configuration first; a bad one is
// the pending error and nothing runs).
void launch(const void *kernel, dim3 grid, dim3 block, size_t shmem, cudaStream_t stream, bool sync,
            std::shared_ptr<const void> args);

template <class... P, class... A>
inline void launch_kernel(bool sync, void (*kernel)(P...), dim3 grid, dim3 block, size_t shmem, cudaStream_t stream,
                          A &&...args) {
  static_assert(sizeof...(P) == sizeof...(A), "kernel launched with the wrong number of arguments");
  auto a = std::make_shared<kernel_args<P...>>(
      kernel_args<P...>{std::tuple<typename std::decay<P>::type...>(std::forward<A>(args)...)});
  launch(reinterpret_cast<const void *>(kernel), grid, block, shmem, stream, sync,
         std::shared_ptr<const void>(std::move(a)));
}
}  // namespace tq_cpudev

#define TQ_CAT_(a, b) a##b
#define TQ_CAT(a, b) TQ_CAT_(a, b)
#define TQ_STR_(a) #a
#define TQ_STR(a) TQ_STR_(a)

// Inside a kernel function: its body runs only when the kernel is launched.
#define TQ_KERNEL_BODY(body, ...) tq_cpudev::kernel_called_directly_with(__func__, __VA_ARGS__)
// After a kernel function: records `body` (a type with a template
// `static void run(const T &th, parameters…)`) as its scalar reference form.
#define TQ_REGISTER_KERNEL(kernel, body)                                                                 \
  static const bool TQ_CAT(tq_kernel_registered_, __COUNTER__) = tq_cpudev::register_kernel(           \
      reinterpret_cast<const void *>(&kernel), TQ_STR(kernel), 1u,                                        \
      tq_cpudev::group_entry<tq_cpudev::scalar_threads, body>(&kernel));
// Calls `fn` (defined in a lane unit, cpudevice/lanes.h) at program start: it
// records the lane forms of that unit's kernels.
#define TQ_REGISTER_LANES(fn) \
  void fn();                  \
  static const bool TQ_CAT(tq_lanes_registered_, __COUNTER__) = (fn(), true);

// A kernel of the CPU device only (its own tests and benchmarks):
//   TQ_CPU_KERNEL(name, (parameters)) { body, with the group as `th` }
#define TQ_UNPAREN(...) __VA_ARGS__
#define TQ_CPU_KERNEL(name, params)                                      \
  struct name##_tq_body {                                                \
    template <class T>                                                   \
    static void run([[maybe_unused]] const T &th, TQ_UNPAREN params);    \
  };                                                                     \
  _Pragma("GCC diagnostic push")                                         \
  _Pragma("GCC diagnostic ignored \"-Wunused-parameter\"")               \
  void name params { tq_cpudev::kernel_called_directly(#name); }       \
  _Pragma("GCC diagnostic pop")                                          \
  TQ_REGISTER_KERNEL(name, name##_tq_body)                               \
  template <class T>                                                     \
  void name##_tq_body::run([[maybe_unused]] const T &th, TQ_UNPAREN params)

// Launch a kernel that does not use block barriers or warp synchronisation.
#define TQ_LAUNCH(kernel, grid, block, shmem, stream, ...) \
  tq_cpudev::launch_kernel(false, kernel, dim3(grid), dim3(block), (shmem), (stream), ##__VA_ARGS__)
// Launch a kernel whose threads meet at barriers (th.sync_block(), th.sync_warp()).
#define TQ_LAUNCH_SYNC(kernel, grid, block, shmem, stream, ...) \
  tq_cpudev::launch_kernel(true, kernel, dim3(grid), dim3(block), (shmem), (stream), ##__VA_ARGS__)

#endif  // TQ_CPUDEVICE_H
