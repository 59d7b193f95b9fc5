// The runtime calls of the CPU device: versions, the device and its
// properties, streams, memory, copies, launches and errors.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sched.h>

#include "internal.h"

using namespace tq_cpudev;

namespace {

// One row of the error table. Both strings are literals, so the pointers handed out by
// cudaGetErrorName and cudaGetErrorString stay valid for the whole run and the caller must not
// free them.
struct error_text {
  int code;
  const char *name;
  const char *text;
};

// Searched by code, so the order of the rows carries no meaning. A code without a row is still
// usable as an error; it just reads as "unrecognized error code" in the name and text calls.
const error_text error_texts[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorCudartUnloading, "cudaErrorCudartUnloading", "driver shutting down"},
    {cudaErrorProfilerDisabled, "cudaErrorProfilerDisabled",
     "profiler disabled while using external profiling tool"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidPitchValue, "cudaErrorInvalidPitchValue", "invalid pitch argument"},
    {cudaErrorInvalidSymbol, "cudaErrorInvalidSymbol", "invalid device symbol"},
    {cudaErrorInvalidHostPointer, "cudaErrorInvalidHostPointer", "invalid host pointer"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInvalidTexture, "cudaErrorInvalidTexture", "invalid texture reference"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "invalid copy direction for memcpy"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorCallRequiresNewerDriver, "cudaErrorCallRequiresNewerDriver",
     "API call is not supported in the installed CUDA driver"},
    {cudaErrorMissingConfiguration, "cudaErrorMissingConfiguration", "__global__ function call is not configured"},
    {cudaErrorPriorLaunchFailure, "cudaErrorPriorLaunchFailure", "unspecified launch failure in prior launch"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorDeviceNotLicensed, "cudaErrorDeviceNotLicensed", "device doesn't have valid Grid license"},
    {cudaErrorStartupFailure, "cudaErrorStartupFailure", "startup failure in cuda runtime"},
    {cudaErrorInvalidKernelImage, "cudaErrorInvalidKernelImage", "device kernel image is invalid"},
    {cudaErrorDeviceUninitialized, "cudaErrorDeviceUninitialized", "invalid device context"},
    {cudaErrorNoKernelImageForDevice, "cudaErrorNoKernelImageForDevice",
     "no kernel image is available for execution on the device"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorIllegalState, "cudaErrorIllegalState", "the operation cannot be performed in the present state"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {cudaErrorLaunchTimeout, "cudaErrorLaunchTimeout", "the launch timed out and was terminated"},
    {cudaErrorSetOnActiveProcess, "cudaErrorSetOnActiveProcess", "cannot set while device is active in this process"},
    {cudaErrorAssert, "cudaErrorAssert", "device-side assert triggered"},
    {cudaErrorHardwareStackError, "cudaErrorHardwareStackError", "hardware stack error"},
    {cudaErrorIllegalInstruction, "cudaErrorIllegalInstruction", "an illegal instruction was encountered"},
    {cudaErrorMisalignedAddress, "cudaErrorMisalignedAddress", "misaligned address"},
    {cudaErrorInvalidAddressSpace, "cudaErrorInvalidAddressSpace",
     "operation not supported on global/shared address space"},
    {cudaErrorInvalidPc, "cudaErrorInvalidPc", "invalid program counter"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorNotPermitted, "cudaErrorNotPermitted", "operation not permitted"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

// Linear search, first match wins. A null result means the code has no row, and both callers turn
// that into their fallback string.
const error_text *find_error(int code) {
  for (const error_text &e : error_texts)
    if (e.code == code) return &e;
  return nullptr;
}

// Makes a failure the pending error.
cudaError_t fail(cudaError_t e) {
  // Success leaves the pending error alone, so a call that works does not wipe out an earlier
  // failure nobody has read yet. Because the code is passed back unchanged, callers can end with
  // "return fail(e)" on both outcomes.
  if (e != cudaSuccess) dev().pending = e;
  return e;
}

// What stands in the way of any call that uses the device.
cudaError_t device_usable(const device_state &d) {
  // The order decides which reason is reported when several hold: unloading hides a missing
  // device, which hides an old driver. The sticky error comes last and is success while no fault
  // is recorded, so the final return covers the good case too.
  if (d.exited) return cudaErrorCudartUnloading;
  if (d.knobs.device_count <= 0) return cudaErrorNoDevice;
  if (d.knobs.driver_version < d.knobs.runtime_version) return cudaErrorInsufficientDriver;
  return static_cast<cudaError_t>(d.sticky.load());
}

// Null stands for the default stream and is accepted without a lookup. Other handles are looked up
// by value and not dereferenced, so a handle that was already destroyed can be tested here.
bool stream_valid(const device_state &d, cudaStream_t s) { return s == nullptr || d.live_streams.count(s) != 0; }

// True when [p, p + n) lies in one allocation of the map.
bool within(const std::map<uintptr_t, size_t> &m, const void *p, size_t n) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  // upper_bound gives the first allocation that starts after p, so the one before it is the sole
  // candidate that can contain p. If the result is begin(), no allocation starts at or below p.
  auto it = m.upper_bound(a);
  if (it == m.begin()) return false;
  --it;
  size_t off = a - it->first;
  // Comparing n with the room left avoids computing p + n, which could wrap. With 256 bytes at
  // 0x1000 and p = 0x10F0, off is 240 and 16 bytes remain: n = 16 passes and n = 17 does not.
  return off <= it->second && n <= it->second - off;
}

// Memory a copy or memset may address on the device side: device memory
// and pinned host memory (the device reaches it too).
bool device_side(const device_state &d, const void *p, size_t n) {
  return within(d.device_allocs, p, n) || within(d.host_allocs, p, n);
}

// Checks the arguments of a copy without touching the bytes. The caller holds the device lock,
// since the allocation maps are read here.
cudaError_t check_copy(const device_state &d, void *dst, const void *src, size_t count, cudaMemcpyKind kind) {
  // The unsigned cast turns a negative kind into a large value, so one comparison rejects both
  // ends of the range. This comes before the count test, so a bad direction is an error even for
  // an empty copy.
  if (static_cast<unsigned>(kind) > cudaMemcpyDefault) return cudaErrorInvalidMemcpyDirection;
  // An empty copy is valid with null pointers, which is why this precedes the null test.
  if (count == 0) return cudaSuccess;
  if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
  // Just the sides that the kind names as device memory are looked up in the maps. For
  // host-to-host and default copies both flags stay false, and the pointers are tested for null
  // alone.
  bool dst_dev = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
  bool src_dev = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
  if (dst_dev && !device_side(d, dst, count)) return cudaErrorInvalidValue;
  if (src_dev && !device_side(d, src, count)) return cudaErrorInvalidValue;
  return cudaSuccess;
}

// Adds up the sizes as requested, not as rounded for the allocator, and leaves pinned host memory
// out. It walks the whole map on each call, with the device lock held by the caller.
size_t bytes_in_use(const device_state &d) {
  size_t sum = 0;
  for (auto &a : d.device_allocs) sum += a.second;
  return sum;
}

// Describes a copy for a stream's queue; no bytes move here. The op keeps bare pointers, so both
// buffers must outlive it.
std::shared_ptr<op> copy_op(void *dst, const void *src, size_t count) {
  auto o = std::make_shared<op>();
  o->kind = op::COPY;
  o->dst = dst;
  o->src = src;
  o->count = count;
  return o;
}

// Describes a fill for a stream's queue, with the same demand as copy_op that dst stays allocated
// until the op has run.
std::shared_ptr<op> memset_op(void *dst, int value, size_t count) {
  auto o = std::make_shared<op>();
  o->kind = op::MEMSET;
  o->dst = dst;
  o->value = value;
  o->count = count;
  return o;
}

// The device's name says which form runs the kernels, so that a user can
// see why one machine is faster than another: the SIMD form and its lane
// group (the widest that this CPU runs and TQ_CPUDEV_LANES allows, as the
// launches choose it), or the scalar path, a thread at a time.
void device_name(const device_state &d, char *name, size_t size) {
  // Widest form first, because the loop stops at the first match. A row needs both a lane limit of
  // at least its width and a registered kernel of exactly that width. With d.lanes = 16 the first
  // row fails and the AVX2 row is chosen if some kernel has a 16-lane form.
  static const struct {
    unsigned lanes;
    const char *form;
  } forms[] = {{32, "AVX-512"}, {16, "AVX2"}};  // two vectors of 16 or 8 threads (lanes_register.inc)
  for (const auto &f : forms)
    if (d.lanes >= f.lanes && cpudev_has_lane_width(f.lanes)) {
      // snprintf cuts the text to the size of the buffer and still ends it with a zero byte.
      snprintf(name, size, "torqix CPU device (%s, %u threads per lane group)", f.form, f.lanes);
      return;
    }
  snprintf(name, size, "torqix CPU device (scalar)");
}

// The properties of the virtual device.
void fill_properties(const device_state &d, cudaDeviceProp *prop) {
  // The caller holds the device lock. The name lookup then takes the registry's lock inside it, as
  // launch does, so the order is device lock first, registry lock second; registry code that
  // called back for the device lock would risk a deadlock.
  const cpudev_knobs &k = d.knobs;
  // Clearing comes first, so a field that is not set below reads as zero instead of stack garbage.
  // cudaDeviceGetAttribute passes in an uninitialized struct and relies on this.
  std::memset(prop, 0, sizeof *prop);
  device_name(d, prop->name, sizeof prop->name);
  prop->totalGlobalMem = d.global_mem;
  prop->sharedMemPerBlock = static_cast<size_t>(k.shared_per_block);
  prop->regsPerBlock = 65536;
  prop->warpSize = 32;
  prop->memPitch = 2147483647;
  prop->maxThreadsPerBlock = k.max_threads_per_block;
  prop->maxThreadsDim[0] = k.max_threads_per_block;
  prop->maxThreadsDim[1] = k.max_threads_per_block;
  // This depth limit and the three grid limits below are repeated as plain numbers in launch.
  // Change them in both places, or the device will advertise sizes that a launch refuses.
  prop->maxThreadsDim[2] = 64;
  prop->maxGridSize[0] = 2147483647;
  prop->maxGridSize[1] = 65535;
  prop->maxGridSize[2] = 65535;
  prop->totalConstMem = 65536;
  prop->major = k.cc_major;
  prop->minor = k.cc_minor;
  prop->textureAlignment = 512;
  prop->multiProcessorCount = d.mp_count;
  prop->integrated = 1;
  prop->canMapHostMemory = 1;
  prop->concurrentKernels = 1;
  prop->asyncEngineCount = 1;
  prop->unifiedAddressing = 1;
  prop->memoryBusWidth = 128;
  prop->l2CacheSize = 4 << 20;
  prop->maxThreadsPerMultiProcessor = 1024;
  prop->sharedMemPerMultiprocessor = static_cast<size_t>(k.shared_per_mp);
  prop->regsPerMultiprocessor = 65536;
  prop->managedMemory = 0;
  prop->sharedMemPerBlockOptin = static_cast<size_t>(k.shared_per_block_optin);
}

// Runs an operation on the default stream and waits for it, as the
// synchronous calls do.
cudaError_t run_sync(device_lock &lk, std::shared_ptr<op> o) {
  // The caller's local lock is passed on to the queue and the wait, so it must be held on entry.
  device_state &d = dev();
  enqueue(lk, nullptr, o);
  wait_done(lk, o);
  // Read after the wait, so a fault raised by this operation, or by work that ran before it, comes
  // back from this very call. With no fault the value is success and fail() does nothing.
  return fail(static_cast<cudaError_t>(d.sticky.load()));
}

}  // namespace

// ------------------------------------------------------------------ errors
const char *cudaGetErrorString(cudaError_t error) {
  // Needs neither the device state nor its lock, so it works before the runtime has started and
  // after it has shut down.
  const error_text *e = find_error(error);
  return e ? e->text : "unrecognized error code";
}

const char *cudaGetErrorName(cudaError_t error) {
  const error_text *e = find_error(error);
  return e ? e->name : "unrecognized error code";
}

cudaError_t cudaGetLastError(void) {
  ensure_started();
  device_state &d = dev();
  // Reading and clearing are one atomic step, so two threads cannot both collect the same pending
  // error. After one failed call, the first query returns its code and the second returns success.
  int e = d.pending.exchange(cudaSuccess);
  // A sticky error outranks the pending one and is not cleared here, so repeated queries keep
  // returning it.
  if (d.sticky.load() != cudaSuccess) e = d.sticky.load();
  return static_cast<cudaError_t>(e);
}

cudaError_t cudaPeekAtLastError(void) {
  ensure_started();
  device_state &d = dev();
  // Same precedence as cudaGetLastError, but nothing is cleared: a later query sees the same
  // error.
  if (d.sticky.load() != cudaSuccess) return static_cast<cudaError_t>(d.sticky.load());
  return static_cast<cudaError_t>(d.pending.load());
}

cudaError_t tq_cpudev::report_error(cudaError_t error) {
  // Lets other units record a failure under the same rules as the calls here. It takes no lock, as
  // fail() just stores into an atomic.
  ensure_started();
  return fail(error);
}

// ------------------------------------------------------- versions, devices
cudaError_t cudaDriverGetVersion(int *version) {
  // Asks for no usable device, so a program can read both versions even when the other calls fail
  // because the driver is older than the runtime.
  ensure_started();
  if (version == nullptr) return fail(cudaErrorInvalidValue);
  std::lock_guard<device_mutex> g(dev().m);
  *version = dev().knobs.driver_version;
  return cudaSuccess;
}

cudaError_t cudaRuntimeGetVersion(int *version) {
  ensure_started();
  if (version == nullptr) return fail(cudaErrorInvalidValue);
  std::lock_guard<device_mutex> g(dev().m);
  *version = dev().knobs.runtime_version;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceCount(int *count) {
  ensure_started();
  device_state &d = dev();
  std::lock_guard<device_mutex> g(d.m);
  if (count == nullptr) return fail(cudaErrorInvalidValue);
  // injected() is asked by call name and may supply an error to return in place of the real work;
  // success means carry on. Here such an error leaves the caller's count unwritten.
  cudaError_t e = injected("GetDeviceCount");
  if (e != cudaSuccess) return fail(e);
  *count = d.knobs.device_count > 0 ? d.knobs.device_count : 0;
  // The count has already been stored, so a caller that ignores the error still reads 0, even if
  // the knob is negative. With an old driver the caller likewise gets the real count along with
  // the error.
  if (d.knobs.device_count <= 0) return fail(cudaErrorNoDevice);
  if (d.knobs.driver_version < d.knobs.runtime_version) return fail(cudaErrorInsufficientDriver);
  return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
  ensure_started();
  device_state &d = dev();
  std::lock_guard<device_mutex> g(d.m);
  // The chain keeps the first error found, since each later test runs only while e is still
  // success. The sticky error is not consulted, so a device can be selected after a kernel fault.
  cudaError_t e = injected("SetDevice");
  if (e == cudaSuccess && d.knobs.device_count <= 0) e = cudaErrorNoDevice;
  if (e == cudaSuccess && d.knobs.driver_version < d.knobs.runtime_version) e = cudaErrorInsufficientDriver;
  // Ordinals start at zero: with a device_count of 1, just device 0 is accepted. current_device
  // keeps its old value on failure.
  if (e == cudaSuccess && (device < 0 || device >= d.knobs.device_count)) e = cudaErrorInvalidDevice;
  if (e != cudaSuccess) return fail(e);
  d.current_device = device;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int *device) {
  ensure_started();
  device_state &d = dev();
  std::lock_guard<device_mutex> g(d.m);
  if (device == nullptr) return fail(cudaErrorInvalidValue);
  if (d.knobs.device_count <= 0) return fail(cudaErrorNoDevice);
  *device = d.current_device;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceProperties(struct cudaDeviceProp *prop, int device) {
  ensure_started();
  device_state &d = dev();
  std::lock_guard<device_mutex> g(d.m);
  if (prop == nullptr) return fail(cudaErrorInvalidValue);
  // The properties do not depend on the sticky error or the driver version, so they can be read
  // after a fault. On failure the caller's struct is left as it was.
  cudaError_t e = injected("GetDeviceProperties");
  if (e == cudaSuccess && d.knobs.device_count <= 0) e = cudaErrorNoDevice;
  if (e == cudaSuccess && (device < 0 || device >= d.knobs.device_count)) e = cudaErrorInvalidDevice;
  if (e != cudaSuccess) return fail(e);
  fill_properties(d, prop);
  return cudaSuccess;
}

cudaError_t cudaDeviceGetAttribute(int *value, enum cudaDeviceAttr attr, int device) {
  ensure_started();
  device_state &d = dev();
  // Works in two stages: attributes with a fixed or directly stored answer are served by the first
  // switch, and the rest are picked out of a freshly filled property struct. An attribute known to
  // neither gives an invalid-value error with the output untouched.
  if (value == nullptr) return fail(cudaErrorInvalidValue);
  {
    std::lock_guard<device_mutex> g(d.m);
    cudaError_t e = injected("DeviceGetAttribute");
    if (e == cudaSuccess && d.knobs.device_count <= 0) e = cudaErrorNoDevice;
    if (e == cudaSuccess && (device < 0 || device >= d.knobs.device_count)) e = cudaErrorInvalidDevice;
    if (e != cudaSuccess) return fail(e);
  }
  switch (attr) {
    case cudaDevAttrClockRate:
      *value = d.clock_khz;
      return cudaSuccess;
    case cudaDevAttrMemoryClockRate:
      *value = 1600000;
      return cudaSuccess;
    case cudaDevAttrGpuOverlap:
    case cudaDevAttrIntegrated:
    case cudaDevAttrCanMapHostMemory:
      *value = 1;
      return cudaSuccess;
    case cudaDevAttrKernelExecTimeout:
    case cudaDevAttrComputeMode:
    case cudaDevAttrEccEnabled:
    case cudaDevAttrPciBusId:
    case cudaDevAttrPciDeviceId:
    case cudaDevAttrPciDomainId:
    case cudaDevAttrTccDriver:
    case cudaDevAttrIsMultiGpuBoard:
      *value = 0;
      return cudaSuccess;
    // Not an error yet: the second switch below decides whether the attribute exists.
    default:
      break;
  }
  cudaDeviceProp p;
  {
    // The lock covers just the filling, which reads shared state. After that p is a private copy
    // and can be read without it.
    std::lock_guard<device_mutex> g(d.m);
    fill_properties(d, &p);
  }
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = p.maxThreadsPerBlock; break;
    case cudaDevAttrMaxBlockDimX: *value = p.maxThreadsDim[0]; break;
    case cudaDevAttrMaxBlockDimY: *value = p.maxThreadsDim[1]; break;
    case cudaDevAttrMaxBlockDimZ: *value = p.maxThreadsDim[2]; break;
    case cudaDevAttrMaxGridDimX: *value = p.maxGridSize[0]; break;
    case cudaDevAttrMaxGridDimY: *value = p.maxGridSize[1]; break;
    case cudaDevAttrMaxGridDimZ: *value = p.maxGridSize[2]; break;
    case cudaDevAttrMaxSharedMemoryPerBlock: *value = static_cast<int>(p.sharedMemPerBlock); break;
    case cudaDevAttrTotalConstantMemory: *value = static_cast<int>(p.totalConstMem); break;
    case cudaDevAttrWarpSize: *value = p.warpSize; break;
    // Attributes are ints while this field is a size_t. memPitch is 2147483647, the largest int,
    // so it survives the cast; a larger value would not.
    case cudaDevAttrMaxPitch: *value = static_cast<int>(p.memPitch); break;
    case cudaDevAttrMaxRegistersPerBlock: *value = p.regsPerBlock; break;
    case cudaDevAttrTextureAlignment: *value = static_cast<int>(p.textureAlignment); break;
    case cudaDevAttrMultiProcessorCount: *value = p.multiProcessorCount; break;
    case cudaDevAttrConcurrentKernels: *value = p.concurrentKernels; break;
    case cudaDevAttrGlobalMemoryBusWidth: *value = p.memoryBusWidth; break;
    case cudaDevAttrL2CacheSize: *value = p.l2CacheSize; break;
    case cudaDevAttrMaxThreadsPerMultiProcessor: *value = p.maxThreadsPerMultiProcessor; break;
    case cudaDevAttrAsyncEngineCount: *value = p.asyncEngineCount; break;
    case cudaDevAttrUnifiedAddressing: *value = p.unifiedAddressing; break;
    case cudaDevAttrComputeCapabilityMajor: *value = p.major; break;
    case cudaDevAttrComputeCapabilityMinor: *value = p.minor; break;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor: *value = static_cast<int>(p.sharedMemPerMultiprocessor); break;
    case cudaDevAttrMaxRegistersPerMultiprocessor: *value = p.regsPerMultiprocessor; break;
    case cudaDevAttrManagedMemory: *value = p.managedMemory; break;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin: *value = static_cast<int>(p.sharedMemPerBlockOptin); break;
    default: return fail(cudaErrorInvalidValue);
  }
  return cudaSuccess;
}

cudaError_t cudaSetDeviceFlags(unsigned int flags) {
  ensure_started();
  device_state &d = dev();
  std::lock_guard<device_mutex> g(d.m);
  cudaError_t e = injected("SetDeviceFlags");
  // The scheduling modes exclude one another, so the masked part must be 0, 1, 2 or 4. A
  // combination such as 1 | 2 = 3 is refused even though both bits lie inside the mask.
  unsigned sched = flags & cudaDeviceScheduleMask;
  if (e == cudaSuccess && ((flags & ~static_cast<unsigned>(cudaDeviceMask)) != 0 ||
                           (sched != 0 && sched != 1 && sched != 2 && sched != 4)))
    e = cudaErrorInvalidValue;
  if (e == cudaSuccess && d.knobs.device_count <= 0) e = cudaErrorNoDevice;
  if (e != cudaSuccess) return fail(e);
  // Stored as given, after validation, and handed back by cudaGetDeviceFlags.
  d.device_flags = flags;
  return cudaSuccess;
}

cudaError_t cudaGetDeviceFlags(unsigned int *flags) {
  ensure_started();
  device_state &d = dev();
  std::lock_guard<device_mutex> g(d.m);
  if (flags == nullptr) return fail(cudaErrorInvalidValue);
  *flags = d.device_flags;
  return cudaSuccess;
}

cudaError_t cudaDeviceSetCacheConfig(enum cudaFuncCache config) {
  ensure_started();
  device_state &d = dev();
  std::lock_guard<device_mutex> g(d.m);
  cudaError_t e = injected("DeviceSetCacheConfig");
  // The setting is checked for range and not kept, so a valid config on a usable device has no
  // further effect. The unsigned cast also rejects negative values.
  if (e == cudaSuccess && static_cast<unsigned>(config) > cudaFuncCachePreferEqual) e = cudaErrorInvalidValue;
  if (e == cudaSuccess) e = device_usable(d);
  return fail(e);
}

cudaError_t cudaDeviceSynchronize(void) {
  ensure_started();
  device_state &d = dev();
  // A device_lock rather than a lock_guard, because wait_idle takes the lock object as its
  // argument.
  device_lock lk(d.m);
  cudaError_t e = injected("DeviceSynchronize");
  if (e != cudaSuccess) return fail(e);
  if (d.exited) return fail(cudaErrorCudartUnloading);  // nothing runs any more
  // device_usable is not used here because it would return a sticky error at once. This call first
  // waits until the device is idle and reports the sticky error afterwards.
  if (d.knobs.device_count <= 0) return fail(cudaErrorNoDevice);
  wait_idle(lk);
  return fail(static_cast<cudaError_t>(d.sticky.load()));
}

cudaError_t cudaDeviceReset(void) {
  ensure_started();
  device_state &d = dev();
  // No device check and no injected error stand before the reset, so it can be called after a
  // fault, when most work is refused.
  device_lock lk(d.m);
  reset_state(lk);
  return cudaSuccess;
}

cudaError_t cudaMemGetInfo(size_t *free_bytes, size_t *total_bytes) {
  ensure_started();
  device_state &d = dev();
  std::lock_guard<device_mutex> g(d.m);
  if (free_bytes == nullptr || total_bytes == nullptr) return fail(cudaErrorInvalidValue);
  cudaError_t e = device_usable(d);
  if (e != cudaSuccess) return fail(e);
  // Uses the same sum as the limit in cudaMalloc, so the two agree: with 1000 bytes in total and
  // 900 in use, 100 are reported free and a request for 100 passes that limit. The guard on the
  // subtraction yields 0 instead of a wrapped huge value.
  size_t used = bytes_in_use(d);
  *total_bytes = d.global_mem;
  *free_bytes = used < d.global_mem ? d.global_mem - used : 0;
  return cudaSuccess;
}

// ----------------------------------------------------------------- streams
cudaError_t cudaStreamCreateWithFlags(cudaStream_t *stream, unsigned int flags) {
  ensure_started();
  device_state &d = dev();
  std::lock_guard<device_mutex> g(d.m);
  // cudaStreamNonBlocking is the one flag accepted; another bit is an error and leaves the
  // caller's handle unwritten.
  if (stream == nullptr || (flags & ~static_cast<unsigned>(cudaStreamNonBlocking)) != 0)
    return fail(cudaErrorInvalidValue);
  cudaError_t e = injected("StreamCreate");
  if (e == cudaSuccess) e = device_usable(d);
  if (e != cudaSuccess) return fail(e);
  CUstream_st *s = new CUstream_st;
  s->nonblocking = (flags & cudaStreamNonBlocking) != 0;
  // The two containers differ in meaning: streams lists the objects that still exist, including
  // destroyed ones with work left, while live_streams holds the handles callers may still use.
  d.streams.push_back(s);
  d.live_streams.insert(s);
  *stream = s;
  return cudaSuccess;
}

cudaError_t cudaStreamCreate(cudaStream_t *stream) { return cudaStreamCreateWithFlags(stream, cudaStreamDefault); }

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  ensure_started();
  device_state &d = dev();
  std::lock_guard<device_mutex> g(d.m);
  cudaError_t e = injected("StreamDestroy");
  // The membership test must come before the handle is dereferenced below, since a handle
  // destroyed earlier may point to freed memory. The default stream, passed as null, cannot be
  // destroyed.
  if (e == cudaSuccess && (stream == nullptr || d.live_streams.count(stream) == 0))
    e = cudaErrorInvalidResourceHandle;
  if (e != cudaSuccess) return fail(e);
  // work already issued still runs; the stream goes when it is drained
  d.live_streams.erase(stream);
  stream->destroyed = true;
  // With an empty queue there is no remaining work whose end could trigger the release, so the
  // stream is freed right here. Otherwise the object must stay alive, because its queued
  // operations still need it.
  if (stream->queue.empty()) {
    for (size_t i = 0; i < d.streams.size(); ++i)
      if (d.streams[i] == stream) {
        // The pointer leaves the list before the object is deleted, so the list does not hold a
        // dangling entry. The break matters too, as erasing shifts the elements behind index i.
        d.streams.erase(d.streams.begin() + i);
        break;
      }
    delete stream;
  }
  return cudaSuccess;
}

static cudaError_t stream_query(cudaStream_t stream) {
  ensure_started();
  device_state &d = dev();
  std::lock_guard<device_mutex> g(d.m);
  cudaError_t e = injected("StreamQuery");
  if (e == cudaErrorNotReady) return e;  // "not ready" is never a pending error
  if (e == cudaSuccess && d.exited) e = cudaErrorCudartUnloading;
  // after a kernel fault every call reports it, the query of any stream too
  if (e == cudaSuccess) e = static_cast<cudaError_t>(d.sticky.load());
  // Tested after the sticky error, so once a kernel has faulted a bad handle reports that fault
  // and not the handle.
  if (e == cudaSuccess && !stream_valid(d, stream)) e = cudaErrorInvalidResourceHandle;
  if (e != cudaSuccess) return fail(e);
  // The default stream has no handle of its own, so null is mapped to the queue kept in the device
  // state.
  const CUstream_st *s = stream ? stream : &d.legacy;
  // An empty queue means finished. Not-ready is returned directly and not through fail(), so
  // polling leaves no pending error behind.
  return s->queue.empty() ? cudaSuccess : cudaErrorNotReady;
}

cudaError_t cudaStreamQuery(cudaStream_t stream) {
  // The work is in a separate function so that its lock is released on return, before the yield.
  // Yielding with the lock held would keep out the threads that need it to make progress.
  const cudaError_t e = stream_query(stream);
  // a host that polls gives its core to the workers while it waits
  if (e == cudaErrorNotReady) sched_yield();
  return e;
}

cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  ensure_started();
  device_state &d = dev();
  device_lock lk(d.m);
  cudaError_t e = injected("StreamSynchronize");
  if (e == cudaSuccess && d.exited) e = cudaErrorCudartUnloading;
  if (e == cudaSuccess && !stream_valid(d, stream)) e = cudaErrorInvalidResourceHandle;
  if (e != cudaSuccess) return fail(e);
  if (stream == nullptr) {
    // the default stream waits for everything issued before
    auto marker = std::make_shared<op>();
    // The marker is an op with none of its fields set, queued on the default stream. Waiting for
    // it therefore waits for the work ahead of it.
    return run_sync(lk, marker);
  }
  if (!stream->queue.empty()) {
    // The shared pointer is copied so that the op stays alive for the wait even after it leaves
    // the queue. Just the work queued at this moment is waited for; what another thread adds later
    // is not.
    std::shared_ptr<op> last = stream->queue.back();
    wait_done(lk, last);
  }
  // Also reached when the queue was empty, so a fault from work that finished earlier is still
  // reported.
  return fail(static_cast<cudaError_t>(d.sticky.load()));
}

// ------------------------------------------------------------------ memory
cudaError_t cudaMalloc(void **ptr, size_t size) {
  ensure_started();
  device_state &d = dev();
  std::lock_guard<device_mutex> g(d.m);
  if (ptr == nullptr) return fail(cudaErrorInvalidValue);
  cudaError_t e = injected("Malloc");
  if (e == cudaSuccess) e = device_usable(d);
  if (e != cudaSuccess) {
    *ptr = nullptr;
    return fail(e);
  }
  // A request for zero bytes succeeds with a null pointer and records nothing; cudaFree accepts
  // that null in turn.
  if (size == 0) {
    *ptr = nullptr;
    return cudaSuccess;
  }
  size_t used = bytes_in_use(d);
  // aligned_alloc expects a size that is a multiple of the alignment, so the size is rounded up:
  // 300 becomes 555 / 256 = 2 blocks, or 512 bytes.
  size_t rounded = (size + 255) / 256 * 256;
  void *p = nullptr;
  // The test of size against the total comes first so that the subtraction cannot wrap. The last
  // test catches a rounding overflow, where a size near the top of size_t would come out smaller
  // than requested.
  if (size <= d.global_mem && used <= d.global_mem - size && rounded >= size) p = aligned_alloc(256, rounded);
  if (p == nullptr) {
    *ptr = nullptr;
    return fail(cudaErrorMemoryAllocation);
  }
  // The requested size is recorded, not the rounded one, so the padding counts neither as memory
  // in use nor as a valid target for copies.
  d.device_allocs[reinterpret_cast<uintptr_t>(p)] = size;
  *ptr = p;
  return cudaSuccess;
}

cudaError_t cudaFree(void *ptr) {
  ensure_started();
  device_state &d = dev();
  std::lock_guard<device_mutex> g(d.m);
  cudaError_t e = injected("Free");
  // The device's usability is not checked, so memory can still be given back after a kernel fault.
  if (e != cudaSuccess) return fail(e);
  if (ptr == nullptr) return cudaSuccess;
  // An exact match on the start address: a pointer into the middle of an allocation, or one from
  // cudaHostAlloc, is not found here and gives an error instead of reaching free().
  auto it = d.device_allocs.find(reinterpret_cast<uintptr_t>(ptr));
  if (it == d.device_allocs.end()) return fail(cudaErrorInvalidValue);
  d.device_allocs.erase(it);
  free(ptr);
  return cudaSuccess;
}

cudaError_t cudaHostAlloc(void **ptr, size_t size, unsigned int flags) {
  ensure_started();
  device_state &d = dev();
  std::lock_guard<device_mutex> g(d.m);
  if (ptr == nullptr) return fail(cudaErrorInvalidValue);
  cudaError_t e = injected("HostAlloc");
  // The flags are checked for unknown bits and then not used: the same kind of memory is returned
  // for each accepted combination.
  if (e == cudaSuccess && (flags & ~static_cast<unsigned>(cudaHostAllocPortable | cudaHostAllocMapped |
                                                           cudaHostAllocWriteCombined)) != 0)
    e = cudaErrorInvalidValue;
  if (e == cudaSuccess) e = device_usable(d);
  if (e != cudaSuccess) {
    *ptr = nullptr;
    return fail(e);
  }
  if (size == 0) {
    *ptr = nullptr;
    return cudaSuccess;
  }
  // Rounded up to whole blocks of 4096 bytes, so 5000 becomes 8192. The check below refuses a size
  // whose rounding wrapped.
  size_t rounded = (size + 4095) / 4096 * 4096;
  void *p = rounded >= size ? aligned_alloc(4096, rounded) : nullptr;
  if (p == nullptr) {
    *ptr = nullptr;
    return fail(cudaErrorMemoryAllocation);
  }
  // Kept in its own map, so pinned memory does not reduce the free device memory, yet
  // device_side() accepts it as a copy or memset target.
  d.host_allocs[reinterpret_cast<uintptr_t>(p)] = size;
  *ptr = p;
  return cudaSuccess;
}

cudaError_t cudaMallocHost(void **ptr, size_t size) { return cudaHostAlloc(ptr, size, cudaHostAllocDefault); }

cudaError_t cudaFreeHost(void *ptr) {
  ensure_started();
  device_state &d = dev();
  std::lock_guard<device_mutex> g(d.m);
  cudaError_t e = injected("FreeHost");
  if (e != cudaSuccess) return fail(e);
  if (ptr == nullptr) return cudaSuccess;
  // Searches the host map alone, so a pointer from cudaMalloc is refused here.
  auto it = d.host_allocs.find(reinterpret_cast<uintptr_t>(ptr));
  if (it == d.host_allocs.end()) return fail(cudaErrorInvalidValue);
  d.host_allocs.erase(it);
  free(ptr);
  return cudaSuccess;
}

// ------------------------------------------------------------------ copies
cudaError_t cudaMemcpy(void *dst, const void *src, size_t count, enum cudaMemcpyKind kind) {
  ensure_started();
  device_state &d = dev();
  device_lock lk(d.m);
  cudaError_t e = injected("Memcpy");
  // Arguments are judged before the device, so a bad pointer is reported as such even when a
  // sticky error is also present.
  if (e == cudaSuccess) e = check_copy(d, dst, src, count, kind);
  if (e == cudaSuccess) e = device_usable(d);
  if (e != cudaSuccess) return fail(e);
  // An empty copy still passes through the checks above but queues nothing, so it does not wait
  // for earlier work as a real copy does.
  if (count == 0) return cudaSuccess;
  return run_sync(lk, copy_op(dst, src, count));
}

cudaError_t cudaMemcpyAsync(void *dst, const void *src, size_t count, enum cudaMemcpyKind kind,
                            cudaStream_t stream) {
  ensure_started();
  device_state &d = dev();
  device_lock lk(d.m);
  cudaError_t e = injected("MemcpyAsync");
  if (e == cudaSuccess) e = check_copy(d, dst, src, count, kind);
  if (e == cudaSuccess && !stream_valid(d, stream)) e = cudaErrorInvalidResourceHandle;
  if (e == cudaSuccess) e = device_usable(d);
  if (e != cudaSuccess) return fail(e);
  if (count == 0) return cudaSuccess;
  // Returns once the copy is queued. A fault that shows up later is not in this return value; it
  // surfaces through the sticky error in subsequent calls.
  enqueue(lk, stream, copy_op(dst, src, count));
  return cudaSuccess;
}

cudaError_t cudaMemset(void *dst, int value, size_t count) {
  ensure_started();
  device_state &d = dev();
  device_lock lk(d.m);
  cudaError_t e = injected("Memset");
  // The pointer matters only when there is something to write, so a null dst with count 0 is
  // valid. Pinned host memory is accepted as well as device memory.
  if (e == cudaSuccess && count != 0 && (dst == nullptr || !device_side(d, dst, count))) e = cudaErrorInvalidValue;
  if (e == cudaSuccess) e = device_usable(d);
  if (e != cudaSuccess) return fail(e);
  if (count == 0) return cudaSuccess;
  return run_sync(lk, memset_op(dst, value, count));
}

cudaError_t cudaMemsetAsync(void *dst, int value, size_t count, cudaStream_t stream) {
  ensure_started();
  device_state &d = dev();
  device_lock lk(d.m);
  cudaError_t e = injected("MemsetAsync");
  if (e == cudaSuccess && count != 0 && (dst == nullptr || !device_side(d, dst, count))) e = cudaErrorInvalidValue;
  if (e == cudaSuccess && !stream_valid(d, stream)) e = cudaErrorInvalidResourceHandle;
  if (e == cudaSuccess) e = device_usable(d);
  if (e != cudaSuccess) return fail(e);
  if (count == 0) return cudaSuccess;
  // The value and range were checked at issue time; the bytes are written when the stream reaches
  // the op, so dst must stay allocated until then.
  enqueue(lk, stream, memset_op(dst, value, count));
  return cudaSuccess;
}

cudaError_t tq_cpudev::memcpy_symbol(void *dst, const void *src, size_t count) {
  ensure_started();
  device_state &d = dev();
  device_lock lk(d.m);
  // The range is not looked up in the allocation maps, so the caller answers for it. Unlike
  // cudaMemcpy, a null pointer is an error here even when count is 0.
  cudaError_t e = (dst == nullptr || src == nullptr) ? cudaErrorInvalidValue : device_usable(d);
  if (e != cudaSuccess) return fail(e);
  if (count == 0) return cudaSuccess;
  return run_sync(lk, copy_op(dst, src, count));
}

// ---------------------------------------------------------------- launches
cudaError_t tq_cpudev::func_set_attribute(const void *func, enum cudaFuncAttribute attr, int value) {
  ensure_started();
  device_state &d = dev();
  std::lock_guard<device_mutex> g(d.m);
  cudaError_t e = injected("FuncSetAttribute");
  if (e == cudaSuccess && func == nullptr) e = cudaErrorInvalidDeviceFunction;
  if (e == cudaSuccess) e = device_usable(d);
  if (e == cudaSuccess) {
    // The limit is stored per function and read by launch, so it has to be set before the launch
    // that needs it. A new value replaces the old one.
    if (attr == cudaFuncAttributeMaxDynamicSharedMemorySize) {
      if (value < 0 || value > d.knobs.shared_per_block_optin)
        e = cudaErrorInvalidValue;
      else
        d.dyn_shared_optin[func] = value;
    } else if (attr == cudaFuncAttributePreferredSharedMemoryCarveout) {
      // Accepts -1 through 100. The value is checked and not stored, so it does not influence
      // launches.
      if (value < -1 || value > 100) e = cudaErrorInvalidValue;
    } else {
      e = cudaErrorInvalidValue;
    }
  }
  return fail(e);
}

void tq_cpudev::launch(const void *kernel, dim3 grid, dim3 block, size_t shmem, cudaStream_t stream, bool sync,
                       std::shared_ptr<const void> args) {
  ensure_started();
  device_state &d = dev();
  device_lock lk(d.m);
  const cpudev_knobs &k = d.knobs;
  // The function returns nothing, so an error goes to the pending state and the caller learns of
  // it through cudaGetLastError. A refused launch queues no work.
  cudaError_t e = device_usable(d);
  // Widened before multiplying, as three 32-bit sizes can exceed 32 bits. Even 64 bits could wrap
  // for absurd sizes, so the test below also limits each dimension separately and does not rely on
  // the product alone.
  uint64_t threads = static_cast<uint64_t>(block.x) * block.y * block.z;
  if (e == cudaSuccess &&
      (grid.x == 0 || grid.y == 0 || grid.z == 0 || threads == 0 || grid.x > 2147483647u || grid.y > 65535u ||
       grid.z > 65535u || block.x > static_cast<unsigned>(k.max_threads_per_block) ||
       block.y > static_cast<unsigned>(k.max_threads_per_block) || block.z > 64u ||
       threads > static_cast<uint64_t>(k.max_threads_per_block)))
    e = cudaErrorInvalidConfiguration;
  // Up to the normal limit no permission is needed. Above it, the kernel must have opted in
  // through func_set_attribute, for at least this size. Say the normal limit is 1000, the opt-in
  // maximum 2000 and the kernel's own value 1500: 1200 passes and 1600 fails.
  if (e == cudaSuccess && shmem > static_cast<size_t>(k.shared_per_block)) {
    auto it = d.dyn_shared_optin.find(kernel);
    if (it == d.dyn_shared_optin.end() || shmem > static_cast<size_t>(it->second) ||
        shmem > static_cast<size_t>(k.shared_per_block_optin))
      e = cudaErrorInvalidValue;
  }
  if (e == cudaSuccess && !stream_valid(d, stream)) e = cudaErrorInvalidResourceHandle;
  // the widest registered form the lane width allows; none: no code for it
  const kernel_form form = find_kernel_form(kernel, d.lanes, block.y == 1 && block.z == 1);
  // Tested after the configuration and the stream, so those errors take precedence over a kernel
  // with no usable form.
  if (e == cudaSuccess && form.entry == nullptr) e = cudaErrorInvalidDeviceFunction;
  // Asked last, unlike in the other calls, so an injected launch error is considered just for
  // launches that would otherwise have gone ahead.
  if (e == cudaSuccess) e = injected("Launch");
  if (e != cudaSuccess) {
    fail(e);
    return;
  }
  auto o = std::make_shared<op>();
  o->kind = op::KERNEL;
  o->kernel = kernel;
  // The entry and the lane count must come from the same form, since the entry was registered for
  // exactly that number of threads per group.
  o->entry = form.entry;
  o->lanes = form.lanes;
  // The op takes over this reference to the arguments, so they stay alive until the kernel has
  // run, even after the caller has returned.
  o->args = std::move(args);
  o->grid = grid;
  o->block = block;
  o->shmem = shmem;
  o->sync = sync;
  // Cannot overflow: the grid limits checked above keep the product below 2^31 * 2^16 * 2^16 =
  // 2^63. The cast on the first factor makes the whole multiplication 64 bits wide.
  o->total_blocks = static_cast<uint64_t>(grid.x) * grid.y * grid.z;
  enqueue(lk, stream, std::move(o));
}
