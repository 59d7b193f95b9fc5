// What the PTX kernel tests share: the cuda build's PTX run through the
// executor, the CPU device's scalar path as the reference, and the word by
// word comparison of their output buffers.
//
// A comparison that fails names the kernel, the buffer, how many of its
// words differ, the first differing index and both values there; at the end
// of the run every kernel's launches, words compared, words differing and
// the executor's instructions and time are printed, so that the effect of a
// change to the device code can be read off one run on the old PTX and one
// on the new (TQ_PTX_DIR points the tests at another folder of .ptx files).
#ifndef TORQIX_TESTS_PTX_KERNELS_PTX_SUPPORT_H
#define TORQIX_TESTS_PTX_KERNELS_PTX_SUPPORT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "include/torqix.h"
#include "tests/support/ptx_dir.h"
#include "tools/ptx_exec/ptx_exec.h"


// One launch of `kernel` (its plain name) from <ptx_dir>/<file>.ptx through
// the executor, on host buffers; the module is parsed at its first use.  An
// executor error is a test failure naming the kernel.
void run_ptx(const std::string &file, const std::string &kernel, unsigned int grid, unsigned int block,
             size_t dynamic_shared, const ptx::Params &params, const std::vector<ptx::Buffer> &buffers);

// A host vector as a buffer of a launch; its pointer parameter is v.data().
template <class T>
ptx::Buffer buffer_of(std::vector<T> &v) {
  return ptx::Buffer{v.data(), v.size() * sizeof(T)};
}

// Every word of one output buffer, executor against scalar path.
::testing::AssertionResult same_words(const std::string &kernel, const std::string &buffer,
                                      const std::vector<unsigned int> &ptx_words,
                                      const std::vector<unsigned int> &cpu_words);

// A device copy of host values, freed at the end of the scope.
template <class T>
struct DeviceCopy {
  T *p = nullptr;
  size_t n;
  explicit DeviceCopy(const std::vector<T> &v) : n(v.size()) {
    EXPECT_EQ(cudaMalloc(&p, n * sizeof(T)), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(p, v.data(), n * sizeof(T), cudaMemcpyHostToDevice), cudaSuccess);
  }
  DeviceCopy(const DeviceCopy &) = delete;
  DeviceCopy &operator=(const DeviceCopy &) = delete;
  ~DeviceCopy() { cudaFree(p); }
  std::vector<T> back() const {
    std::vector<T> v(n);
    EXPECT_EQ(cudaMemcpy(v.data(), p, n * sizeof(T), cudaMemcpyDeviceToHost), cudaSuccess);
    return v;
  }
};

// Waits for the CPU device and checks that the launch ran.
::testing::AssertionResult device_done();

// The byte and int buffers of the GPU sieve as 32-bit words.
std::vector<unsigned int> as_words(const std::vector<unsigned char> &bytes);
std::vector<unsigned int> as_words(const std::vector<int> &ints);

// The CPU device at lane width 1, its scalar path, for every test.
class PtxVsScalar : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

#endif  // TORQIX_TESTS_PTX_KERNELS_PTX_SUPPORT_H
