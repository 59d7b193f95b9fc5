// The CPU runtime stand-in (tools/cudart_cpu) on its own: its memory and
// stream calls, and launches of small nvcc-compiled kernels of known effect
// (probe_kernels.cu) through the same host stubs as the program's, run by
// the PTX executor from their PTX.
#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "probe_kernels.h"

namespace {

// The stand-in reads the PTX at the first launch: point it at the probes'.
const bool probe_ptx_set = [] {
  // The list's first line is the PTX path, and no further line is read. The lambda runs while the
  // globals are set up, before a test can launch a kernel.
  std::ifstream list(PROBE_PTX_LIST);
  std::string path;
  std::getline(list, path);
  // The 1 overwrites a value inherited from the environment, which would otherwise choose the PTX.
  setenv("TQ_CUDART_CPU_PTX", path.c_str(), 1);
  return true;
}();

// Only its address is used, as a host function under which no kernel is registered.
void not_a_kernel() {}

// `n` counts elements, not bytes, and the caller returns the memory with cudaFree. The check is an
// EXPECT because an ASSERT returns without a value, which a function returning a pointer cannot
// do.
template <class T>
T *device_alloc(size_t n) {
  void *p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, n * sizeof(T)), cudaSuccess);
  return static_cast<T *>(p);
}

// Pinned memory goes back through cudaFreeHost; cudaFree refuses it.
template <class T>
T *host_alloc(size_t n) {
  void *p = nullptr;
  EXPECT_EQ(cudaHostAlloc(&p, n * sizeof(T), cudaHostAllocDefault), cudaSuccess);
  return static_cast<T *>(p);
}

TEST(cudart_cpu, device_facts) {
  EXPECT_TRUE(probe_ptx_set);
  int runtime = 0, driver = 0;
  EXPECT_EQ(cudaRuntimeGetVersion(&runtime), cudaSuccess);
  EXPECT_EQ(cudaDriverGetVersion(&driver), cudaSuccess);
  EXPECT_EQ(runtime, CUDART_VERSION);  // the program refuses any other
  EXPECT_GE(driver, CUDART_VERSION);
  cudaDeviceProp prop;
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  // Folds the compute capability into one number: major 7 and minor 5 give 75.
  EXPECT_EQ(prop.major * 10 + prop.minor, 75);
  EXPECT_EQ(prop.sharedMemPerBlock, 48u * 1024);
  EXPECT_EQ(prop.sharedMemPerBlockOptin, 64u * 1024);
  EXPECT_EQ(cudaGetDeviceProperties(&prop, 1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaSetDevice(1), cudaErrorInvalidDevice);
  // The two refusals above leave one pending error, not a queue: this read returns it and clears
  // it.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // reported once
  int v = 0;
  EXPECT_EQ(cudaDeviceGetAttribute(&v, cudaDevAttrMaxSharedMemoryPerBlockOptin, 0), cudaSuccess);
  EXPECT_EQ(v, 64 * 1024);
}

// Each copy direction checks that its device side lies in one allocation.
TEST(cudart_cpu, copies_check_the_device_side) {
  // 64 words are 256 bytes on the device. The host vector has 65 words, so the 260-byte copy stays
  // inside it and only the device side is out of range.
  unsigned int *d = device_alloc<unsigned int>(64), *d2 = device_alloc<unsigned int>(64);
  unsigned int *pinned = host_alloc<unsigned int>(64);
  std::vector<unsigned int> h(65, 7);
  // `kind` is a plain int so that the table can hold 7, which is no copy direction; the call casts
  // it.
  struct copy_case {
    void *dst;
    const void *src;
    size_t bytes;
    int kind;
    cudaError_t want;
  } cases[] = {
      {d, h.data(), 256, cudaMemcpyHostToDevice, cudaSuccess},
      {d + 63, h.data(), 4, cudaMemcpyHostToDevice, cudaSuccess},
      {d + 63, h.data(), 8, cudaMemcpyHostToDevice, cudaErrorInvalidValue},  // one word past the end
      {d, h.data(), 260, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
      {h.data(), h.data() + 1, 4, cudaMemcpyHostToDevice, cudaErrorInvalidValue},  // no device memory
      {pinned, h.data(), 4, cudaMemcpyHostToDevice, cudaErrorInvalidValue},       // pinned host memory
      {h.data(), d, 256, cudaMemcpyDeviceToHost, cudaSuccess},
      {h.data(), d - 1, 4, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
      {d2, d, 256, cudaMemcpyDeviceToDevice, cudaSuccess},
      {h.data(), d, 256, cudaMemcpyDeviceToDevice, cudaErrorInvalidValue},
      {pinned, h.data(), 256, cudaMemcpyHostToHost, cudaSuccess},
      {d, h.data(), 0, cudaMemcpyHostToDevice, cudaSuccess},
      {d, h.data(), 4, 7, cudaErrorInvalidMemcpyDirection},
  };
  for (const copy_case &c : cases) {
    EXPECT_EQ(cudaMemcpy(c.dst, c.src, c.bytes, (cudaMemcpyKind)c.kind), c.want)
        << c.bytes << " bytes, kind " << c.kind;
    // Reading the error also clears it, so a case that should succeed is not blamed for the
    // refusal before it.
    EXPECT_EQ(cudaGetLastError(), c.want);
  }
  EXPECT_EQ(cudaMemset(d, 0, 256), cudaSuccess);
  // The length fits the allocation but the start does not: from byte 4, 256 bytes end at byte 260
  // of 256.
  EXPECT_EQ(cudaMemset(d + 1, 0, 256), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemset(pinned, 0, 4), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFree(d2), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

TEST(cudart_cpu, frees_take_only_their_own_allocations) {
  unsigned int *d = device_alloc<unsigned int>(4);
  unsigned int *pinned = host_alloc<unsigned int>(4);
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  EXPECT_EQ(cudaFree(pinned), cudaErrorInvalidDevicePointer);
  // An address inside an allocation does not identify it; only the pointer that cudaMalloc
  // returned does.
  EXPECT_EQ(cudaFree(d + 1), cudaErrorInvalidDevicePointer);
  EXPECT_EQ(cudaFreeHost(d), cudaErrorInvalidValue);
  // Succeeds only if the refused frees above left the allocation alive.
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaErrorInvalidDevicePointer);  // twice
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
  // The successful cudaFreeHost just before does not clear the pending error. Reading it here
  // keeps it out of the next test.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevicePointer);
}

TEST(cudart_cpu, streams) {
  cudaStream_t a, b;
  ASSERT_EQ(cudaStreamCreate(&a), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&b), cudaSuccess);
  EXPECT_NE(a, b);
  unsigned int *d = device_alloc<unsigned int>(4);
  unsigned int h[4] = {1, 2, 3, 4};
  EXPECT_EQ(cudaMemcpyAsync(d, h, sizeof(h), cudaMemcpyHostToDevice, a), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(a), cudaSuccess);  // its copy is done when issued
  // The null handle is the default stream, which needs no creation.
  EXPECT_EQ(cudaStreamQuery(nullptr), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(a), cudaSuccess);
  // A destroyed handle must be recognised and refused by each call that takes it: the query, the
  // memset and a second destroy.
  EXPECT_EQ(cudaStreamQuery(a), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaMemsetAsync(d, 0, sizeof(h), a), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamDestroy(a), cudaErrorInvalidResourceHandle);
  // Destroying `a` must leave `b` usable.
  EXPECT_EQ(cudaMemsetAsync(d, 0, sizeof(h), b), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(b), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
}

// Every thread's word against i * a + (b ^ c) modulo 2^32; the words past n
// keep the sentinel.
TEST(cudart_cpu, launches_pass_arguments_and_indices) {
  // `grid` times `block` threads run and the first `n` of them write. In the second case 3 * 64 =
  // 192 threads run with n = 150, so 42 words must stay untouched; in the third all 512 are
  // written.
  struct fill_case {
    unsigned int grid, block, n, a, b, c;
  } cases[] = {
      {1, 1, 1, 5, 6, 7},
      {3, 64, 150, 0x9e3779b9u, 0xdeadbeefu, 0x01234567u},
      {2, 256, 512, 0xffffffffu, 0, 0xffffffffu},
      {1, 1024, 1000, 3, 0x80000000u, 1},
  };
  cudaStream_t s;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  for (const fill_case &c : cases) {
    const size_t threads = (size_t)c.grid * c.block;
    unsigned int *d = device_alloc<unsigned int>(threads);
    std::vector<unsigned int> h(threads, 0x5a5a5a5au);
    ASSERT_EQ(cudaMemcpy(d, h.data(), threads * 4, cudaMemcpyHostToDevice), cudaSuccess);
    launch_probe_fill(d, c.a, c.b, c.c, c.n, dim3(c.grid), dim3(c.block), s);
    // The launch helper returns nothing, so a refused launch shows only here. Stopping at once
    // keeps it from being reported as wrong words.
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(h.data(), d, threads * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    for (size_t i = 0; i < threads; i++) {
      // The product is taken in 64 bits and then cut to 32. In the third case word 2 is 2 *
      // 0xffffffff + 0xffffffff = 0x2fffffffd, which leaves 0xfffffffd.
      const uint32_t want = i < c.n ? (uint32_t)((uint64_t)i * c.a + (c.b ^ c.c)) : 0x5a5a5a5au;
      ASSERT_EQ(h[i], want) << "grid " << c.grid << " block " << c.block << " word " << i;
    }
    EXPECT_EQ(cudaFree(d), cudaSuccess);
  }
  EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// A configuration the device cannot run fails that launch only.
TEST(cudart_cpu, bad_configurations_fail_the_launch_only) {
  // Large enough for the one case that runs, whose 1024 threads write one word each. The others
  // break a limit each: 1025 threads in a block, 32 * 32 * 2 = 2048 threads in a block, an empty
  // grid, and 65536 blocks in y, one above the limit.
  unsigned int *d = device_alloc<unsigned int>(1024);
  struct config_case {
    dim3 grid, block;
    cudaError_t want;
  } cases[] = {
      {dim3(1), dim3(1025), cudaErrorInvalidConfiguration},
      {dim3(1), dim3(32, 32, 2), cudaErrorInvalidConfiguration},
      {dim3(0), dim3(32), cudaErrorInvalidConfiguration},
      {dim3(1, 65536), dim3(32), cudaErrorInvalidConfiguration},
      {dim3(1), dim3(1024), cudaSuccess},
  };
  for (const config_case &c : cases) {
    launch_probe_fill(d, 1, 0, 0, 1024, c.grid, c.block, nullptr);
    // This read clears the refusal, so the valid launch at the end of the table can report
    // success.
    EXPECT_EQ(cudaGetLastError(), c.want) << c.grid.x << "x" << c.grid.y << " blocks of " << c.block.x << "x"
                                          << c.block.y << "x" << c.block.z;
  }
  // A refused configuration leaves no lasting error on the device, unlike a stray access by a
  // kernel.
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// Dynamic shared memory and a barrier: each block's run reversed.  More than
// 48 KiB per block only after the kernel opted in, and never past 64 KiB.
TEST(cudart_cpu, dynamic_shared_memory_and_barriers) {
  const unsigned int blocks = 3;
  for (unsigned int block : {32u, 256u, 1024u}) {
    const size_t n = (size_t)blocks * block;
    unsigned int *d = device_alloc<unsigned int>(n);
    std::vector<unsigned int> h(n);
    // The multiplier is odd, so different indices give different words modulo 2^32, and a word
    // that lands in the wrong place cannot pass by chance.
    for (size_t i = 0; i < n; i++) h[i] = (unsigned int)(i * 2654435761u);
    ASSERT_EQ(cudaMemcpy(d, h.data(), n * 4, cudaMemcpyHostToDevice), cudaSuccess);
    // The last argument is in bytes: one 4-byte word of shared memory for each thread of the
    // block.
    launch_probe_reverse(d, dim3(blocks), dim3(block), block * 4);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    std::vector<unsigned int> r(n);
    ASSERT_EQ(cudaMemcpy(r.data(), d, n * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    for (size_t i = 0; i < n; i++) {
      const size_t b = i / block, t = i % block;
      // With blocks of 32, word 33 is thread 1 of block 1 and must hold h[32 + 31 - 1] = h[62]. A
      // run never crosses into another block.
      ASSERT_EQ(r[i], h[b * block + block - 1 - t]) << "block size " << block << " word " << i;
    }
    EXPECT_EQ(cudaFree(d), cudaSuccess);
  }

  unsigned int *d = device_alloc<unsigned int>(32);
  // 50000 bytes lie between the default limit of 49152 and the opt-in limit of 65536, so the same
  // launch is refused here and accepted after the attribute is set.
  launch_probe_reverse(d, dim3(1), dim3(32), 50000);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  // 70000 is above 65536, so even the opt-in is refused.
  EXPECT_EQ(cudaFuncSetAttribute(probe_reverse_stub(), cudaFuncAttributeMaxDynamicSharedMemorySize, 70000),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFuncSetAttribute(probe_reverse_stub(), cudaFuncAttributeMaxDynamicSharedMemorySize, 50000),
            cudaSuccess);
  launch_probe_reverse(d, dim3(1), dim3(32), 50000);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(cudaFuncSetAttribute(reinterpret_cast<const void *>(&not_a_kernel),
                                 cudaFuncAttributeMaxDynamicSharedMemorySize, 0),
            cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDeviceFunction);
  EXPECT_EQ(cudaFree(d), cudaSuccess);
}

// A kernel may touch every live allocation, pinned host memory too, and
// nothing else; a stray access fails the launch with the executor's reason
// on stderr, and the device keeps the error for every later call, as a GPU
// does after a fault.
TEST(cudart_cpu, stores_reach_live_allocations_only) {
  // 16 words make index 15 the last valid one; the stray cases start at 16.
  unsigned int *d = device_alloc<unsigned int>(16);
  unsigned int *pinned = host_alloc<unsigned int>(16);
  launch_probe_store(d, 15, 99);
  launch_probe_store(pinned, 0, 98);
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  unsigned int h = 0;
  ASSERT_EQ(cudaMemcpy(&h, d + 15, 4, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(h, 99u);
  // Read through the host pointer without a copy, since the kernel stored straight into host
  // memory.
  EXPECT_EQ(pinned[0], 98u);

  // `offset` counts words from `d`, not bytes. `freed` makes the child release `d` first, so that
  // even offset 0 is stray.
  struct stray_case {
    const char *what;
    long long offset;
    bool freed;
  } cases[] = {
      {"one word past the end", 16, false},
      {"one word before the start", -1, false},
      {"far away", 1ll << 40, false},
      {"freed memory", 0, true},
  };
  for (const stray_case &c : cases) {
    // The statement runs in a child process, so the lasting device error and the cudaFree of the
    // last case do not touch this process, where `d` stays allocated for the next case. An
    // ordinary error would be gone after the first cudaGetLastError; here the second read, the
    // synchronize and a new allocation must fail as well. The child exits with 0 only if all of
    // that holds, and its stderr must match the pattern.
    EXPECT_EXIT(
        {
          if (c.freed) cudaFree(d);
          launch_probe_store(d, c.offset, 1);
          const bool failed = cudaGetLastError() != cudaSuccess;
          const bool kept = cudaGetLastError() != cudaSuccess && cudaDeviceSynchronize() != cudaSuccess;
          void *p = nullptr;
          const bool dead = cudaMalloc(&p, 4) != cudaSuccess;
          std::exit(failed && kept && dead ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "cudart_cpu: kernel [A-Za-z0-9_]*probe_store[A-Za-z0-9_]* failed: ")
        << c.what;
  }
  EXPECT_EQ(cudaFree(d), cudaSuccess);
  EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

}  // namespace
