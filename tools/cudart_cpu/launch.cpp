// The kernel side of the CPU stand-in for the CUDA runtime: the calls that
// nvcc's host code makes to register the kernels of a unit and to launch
// them, served by the PTX executor (tools/ptx_exec) from the PTX that the
// build emitted for the same units with the same flags.
//
// nvcc registers each unit's kernels in a static constructor, naming the
// host stub and the mangled device name; a launch names the stub (through
// the handle __cudaGetKernel gave for it).  The PTX modules are read at the
// first launch, so a program that never launches a kernel never needs
// them, and each unit's kernels are looked up in the module that holds all
// of them: the same template may be instantiated in several units.
//
// A kernel that the executor refuses (an unknown instruction, a read of an
// unwritten register, an access outside the live allocations) fails the
// launch with its message on stderr, and the device keeps that error, so
// the program sees it at its next check whatever that is.
//
// TQ_CUDART_CPU_PTX=<file>[:<file>...] replaces the build's list of PTX
// files; TQ_CUDART_CPU_PROFILE=1 prints, at exit, each kernel's launches,
// executed instructions and time.
#include <cuda_runtime_api.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tools/cudart_cpu/cudart_cpu_internal.h"
#include "tools/ptx_exec/ptx_exec.h"

// The registration and launch entry points of nvcc's host code; the toolkit
// declares them only for code that nvcc itself compiles.
extern "C" {
void **__cudaRegisterFatBinary(void *fatCubin);
void __cudaRegisterFatBinaryEnd(void **fatCubinHandle);
void __cudaUnregisterFatBinary(void **fatCubinHandle);
void __cudaRegisterVar(void **fatCubinHandle, char *hostVar, char *deviceAddress, const char *deviceName, int ext,
                       size_t size, int constant, int global);
void __cudaRegisterFunction(void **fatCubinHandle, const char *hostFun, char *deviceFun, const char *deviceName,
                            int thread_limit, uint3 *tid, uint3 *bid, dim3 *bDim, dim3 *gDim, int *wSize);
unsigned __cudaPushCallConfiguration(dim3 gridDim, dim3 blockDim, size_t sharedMem, struct CUstream_st *stream);
cudaError_t __cudaPopCallConfiguration(dim3 *gridDim, dim3 *blockDim, size_t *sharedMem, void *stream);
cudaError_t __cudaGetKernel(cudaKernel_t *kernel, const void *hostFun);
cudaError_t __cudaLaunchKernel(cudaKernel_t kernel, dim3 gridDim, dim3 blockDim, void **args, size_t sharedMem,
                               cudaStream_t stream);
}

namespace cudart_cpu {
namespace {

struct unit;

struct kernel {
  unit *owner;
  std::string name;  // mangled, as in the PTX
  const ptx::Module *module = nullptr;
  std::vector<size_t> param_sizes;
  int max_dynamic_shared = kSharedPerBlock;  // raised by cudaFuncSetAttribute
  unsigned long long launches = 0, instructions = 0;
  double seconds = 0;
};

// One registered unit (fat binary) and its kernels.
struct unit {
  std::vector<kernel *> kernels;
};

struct launch_state {
  std::vector<std::unique_ptr<unit>> units;
  std::map<const void *, kernel *> by_stub;
  std::set<const kernel *> handles;
  std::vector<std::unique_ptr<ptx::Module>> modules;
  bool loaded = false;
  std::string load_error;  // why no kernel can run, once loading failed
};

launch_state &ls() {
  static launch_state s;
  return s;
}

// The pending <<<...>>> configurations; a launch pops the one its stub
// pushed.  Per thread, as the runtime keeps them.
struct call_config {
  dim3 grid, block;
  size_t shared;
  cudaStream_t stream;
};
thread_local std::vector<call_config> pending;

std::vector<std::string> ptx_files() {
  std::vector<std::string> files;
  if (const char *env = std::getenv("TQ_CUDART_CPU_PTX")) {
    std::string s(env);
    size_t start = 0;
    while (start <= s.size()) {
      size_t end = s.find(':', start);
      if (end == std::string::npos) end = s.size();
      if (end > start) files.push_back(s.substr(start, end - start));
      start = end + 1;
    }
    return files;
  }
#ifdef TQ_CUDART_CPU_PTX_LIST
  std::ifstream list(TQ_CUDART_CPU_PTX_LIST);
  std::string line;
  while (std::getline(list, line))
    if (!line.empty()) files.push_back(line);
#endif
  return files;
}

void print_profile() {
  const launch_state &s = ls();
  std::fprintf(stderr, "PTX executor profile: kernel, launches, instructions, seconds, instructions/s\n");
  for (const auto &u : s.units)
    for (const kernel *k : u->kernels) {
      if (k->launches == 0) continue;
      std::fprintf(stderr, "  %-52s %8llu %15llu %10.3f %12.3e\n", k->name.c_str(), k->launches, k->instructions,
                   k->seconds, k->seconds > 0 ? (double)k->instructions / k->seconds : 0.0);
    }
}

// Reads the PTX modules and gives every registered kernel its module: the
// one module that holds all kernels of the kernel's unit, and of those the
// one that holds no other kernels when there are several.
void assign_modules(const std::vector<std::string> &files) {
  launch_state &s = ls();
  std::vector<std::set<std::string>> entries;
  for (const std::string &f : files) {
    s.modules.push_back(ptx::Module::load(f));
    const std::vector<std::string> k = s.modules.back()->kernels();
    entries.emplace_back(k.begin(), k.end());
  }
  for (const auto &u : s.units) {
    const ptx::Module *best = nullptr;
    bool exact = false;
    for (size_t m = 0; m < s.modules.size(); m++) {
      bool all = true;
      for (const kernel *k : u->kernels) all = all && entries[m].count(k->name) != 0;
      if (!all) continue;
      const bool same = entries[m].size() == u->kernels.size();
      if (best == nullptr || (same && !exact)) {
        best = s.modules[m].get();
        exact = same;
      }
    }
    if (best == nullptr) continue;  // its kernels fail at launch, by name
    for (kernel *k : u->kernels) {
      k->module = best;
      k->param_sizes = best->param_sizes(k->name);
    }
  }
}

// Loads the modules once, at the first launch; a failure stays the reason
// that no kernel can run.
void load_modules() {
  launch_state &s = ls();
  if (s.loaded) return;
  s.loaded = true;
  const char *profile = std::getenv("TQ_CUDART_CPU_PROFILE");
  if (profile != nullptr && profile[0] == '1') std::atexit(print_profile);
  const std::vector<std::string> files = ptx_files();
  if (files.empty()) {
    s.load_error = "no PTX files (the build's list is missing or empty; TQ_CUDART_CPU_PTX is unset)";
    return;
  }
  try {
    assign_modules(files);
  } catch (const std::exception &e) {
    s.load_error = e.what();
  }
}

kernel *kernel_of_stub(const void *stub) {
  auto it = ls().by_stub.find(stub);
  return it == ls().by_stub.end() ? nullptr : it->second;
}


bool dims_ok(const dim3 &d, const int (&limit)[3]) {
  return d.x >= 1 && d.y >= 1 && d.z >= 1 && d.x <= (unsigned)limit[0] && d.y <= (unsigned)limit[1] &&
         d.z <= (unsigned)limit[2];
}

// Kills the device with the reason: on stderr for the person at the
// console, the error code for the program.
cudaError_t kernel_failed(const std::string &name, const std::string &why, cudaError_t error) {
  std::fprintf(stderr, "cudart_cpu: kernel %s failed: %s\n", name.c_str(), why.c_str());
  set_sticky(error);
  return error;
}

cudaError_t launch(kernel *k, dim3 grid, dim3 block, void **args, size_t shared, cudaStream_t stream) {
  if (sticky() != cudaSuccess) return fail(sticky());
  if (!stream_live(stream)) return fail(cudaErrorInvalidResourceHandle);
  if (!dims_ok(block, kMaxBlockDims) || !dims_ok(grid, kMaxGridDims) ||
      (unsigned long long)block.x * block.y * block.z > (unsigned long long)kMaxThreadsPerBlock)
    return fail(cudaErrorInvalidConfiguration);
  if (shared > (size_t)k->max_dynamic_shared) return fail(cudaErrorInvalidValue);

  load_modules();
  if (!ls().load_error.empty()) return kernel_failed(k->name, ls().load_error, cudaErrorNoKernelImageForDevice);
  if (k->module == nullptr)
    return kernel_failed(k->name, "no PTX module holds the kernels of its unit", cudaErrorNoKernelImageForDevice);

  ptx::Params params;
  for (size_t i = 0; i < k->param_sizes.size(); i++) {
    const unsigned char *p = static_cast<const unsigned char *>(args[i]);
    params.values.emplace_back(p, p + k->param_sizes[i]);
  }
  ptx::LaunchConfig config;
  config.grid = ptx::Dim3{grid.x, grid.y, grid.z};
  config.block = ptx::Dim3{block.x, block.y, block.z};
  config.dynamic_shared = shared;

  try {
    const ptx::Stats st = k->module->launch(k->name, config, params, live_buffers());
    k->launches++;
    k->instructions += st.instructions;
    k->seconds += st.seconds;
  } catch (const std::exception &e) {
    return kernel_failed(k->name, e.what(), cudaErrorLaunchFailure);
  }
  return cudaSuccess;
}

}  // namespace
}  // namespace cudart_cpu

using namespace cudart_cpu;

void **__cudaRegisterFatBinary(void *) {
  std::lock_guard<std::mutex> lk(state_lock());
  ls().units.push_back(std::unique_ptr<unit>(new unit()));
  return reinterpret_cast<void **>(ls().units.back().get());
}

void __cudaRegisterFatBinaryEnd(void **) {}

// At exit: the kernels stay registered, so that a launch from another
// static destructor still finds its stub.
void __cudaUnregisterFatBinary(void **) {}

// The unit's __constant__ data lives in its PTX module; the program never
// addresses it from the host.
void __cudaRegisterVar(void **, char *, char *, const char *, int, size_t, int, int) {}

void __cudaRegisterFunction(void **fatCubinHandle, const char *hostFun, char *, const char *deviceName, int,
                            uint3 *, uint3 *, dim3 *, dim3 *, int *) {
  std::lock_guard<std::mutex> lk(state_lock());
  unit *u = reinterpret_cast<unit *>(fatCubinHandle);
  kernel *k = new kernel();
  k->owner = u;
  k->name = deviceName;
  u->kernels.push_back(k);
  ls().by_stub[hostFun] = k;
  ls().handles.insert(k);
}

unsigned __cudaPushCallConfiguration(dim3 gridDim, dim3 blockDim, size_t sharedMem, struct CUstream_st *stream) {
  pending.push_back(call_config{gridDim, blockDim, sharedMem, stream});
  return 0;
}

cudaError_t __cudaPopCallConfiguration(dim3 *gridDim, dim3 *blockDim, size_t *sharedMem, void *stream) {
  if (pending.empty()) return cudaErrorMissingConfiguration;
  const call_config c = pending.back();
  pending.pop_back();
  *gridDim = c.grid;
  *blockDim = c.block;
  *sharedMem = c.shared;
  *static_cast<cudaStream_t *>(stream) = c.stream;
  return cudaSuccess;
}

cudaError_t __cudaGetKernel(cudaKernel_t *handle, const void *hostFun) {
  std::lock_guard<std::mutex> lk(state_lock());
  kernel *k = kernel_of_stub(hostFun);
  if (handle == nullptr || k == nullptr) return fail(cudaErrorInvalidDeviceFunction);
  *handle = reinterpret_cast<cudaKernel_t>(k);
  return cudaSuccess;
}

cudaError_t __cudaLaunchKernel(cudaKernel_t handle, dim3 gridDim, dim3 blockDim, void **args, size_t sharedMem,
                               cudaStream_t stream) {
  std::lock_guard<std::mutex> lk(state_lock());
  kernel *k = reinterpret_cast<kernel *>(handle);
  if (ls().handles.count(k) == 0) return fail(cudaErrorInvalidDeviceFunction);
  return launch(k, gridDim, blockDim, args, sharedMem, stream);
}

cudaError_t cudaFuncSetAttribute(const void *func, enum cudaFuncAttribute attr, int value) {
  std::lock_guard<std::mutex> lk(state_lock());
  kernel *k = kernel_of_stub(func);
  if (k == nullptr) return fail(cudaErrorInvalidDeviceFunction);
  switch (attr) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize:
      if (value < 0 || value > kSharedPerBlockOptin) return fail(cudaErrorInvalidValue);
      k->max_dynamic_shared = value;
      return cudaSuccess;
    case cudaFuncAttributePreferredSharedMemoryCarveout:
      if (value < -1 || value > 100) return fail(cudaErrorInvalidValue);
      return cudaSuccess;  // a preference only
    default:
      return fail(cudaErrorInvalidValue);
  }
}
