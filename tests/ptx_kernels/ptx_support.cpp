/*
 * Runs kernels from PTX files through an executor and compares their output words with those of
 * the scalar path. run_ptx and same_words both add to one tally per kernel name, so a caller has
 * to pass the same name to both for launches and differences to land on one summary line. Parsed
 * modules and tallies live in function-local statics and last for the whole run.
 */
#include "ptx_support.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>

#include "tests/support/cpu_device.h"

namespace {

// Per kernel, over the whole run.
struct Tally {
  unsigned long long launches = 0, instructions = 0, words = 0, differing = 0;
  double seconds = 0;
};

std::map<std::string, Tally> &tallies() {
  static std::map<std::string, Tally> t;
  return t;
}

// The summary after the last test: the figures to quote for a change of the
// device code, one line per kernel.
class Summary : public ::testing::Environment {
 public:
  void TearDown() override {
    std::printf("PTX kernels against the scalar path (PTX from %s):\n", ptx_dir().c_str());
    for (const auto &e : tallies()) {
      const Tally &t = e.second;
      std::printf("  %-20s %3llu launches, %8llu of %8llu words differ, %11llu instructions in %.2f s\n",
                  e.first.c_str(), t.launches, t.differing, t.words, t.instructions, t.seconds);
    }
  }
};
// GoogleTest takes ownership of the environment and deletes it, so nothing here frees it.
// Registering during static initialization puts it in place before the tests run.
[[maybe_unused]] const ::testing::Environment *const summary = ::testing::AddGlobalTestEnvironment(new Summary);

const ptx::Module &module(const std::string &file) {
  static std::map<std::string, std::unique_ptr<ptx::Module>> modules;
  std::unique_ptr<ptx::Module> &m = modules[file];
  // The slot is inserted empty before the load, so a load that throws leaves it null and the next
  // launch from this file tries again.
  if (!m) m = ptx::Module::load(ptx_dir() + "/" + file + ".ptx");
  return *m;
}

}  // namespace


void run_ptx(const std::string &file, const std::string &kernel, unsigned int grid, unsigned int block,
             size_t dynamic_shared, const ptx::Params &params, const std::vector<ptx::Buffer> &buffers) {
  try {
    const ptx::Module &m = module(file);
    ptx::LaunchConfig c;
    c.grid.x = grid;
    c.block.x = block;
    c.dynamic_shared = dynamic_shared;
    const ptx::Stats s = m.launch(m.entry(kernel), c, params, buffers);
    // Reached only when the launch returned; one that threw adds nothing to the tally.
    Tally &t = tallies()[kernel];
    t.launches++;
    t.instructions += s.instructions;
    t.seconds += s.seconds;
  } catch (const std::exception &e) {
    // A non-fatal failure: the caller carries on and compares whatever its buffers hold.
    ADD_FAILURE() << kernel << " through the executor: " << e.what();
  }
}

::testing::AssertionResult same_words(const std::string &kernel, const std::string &buffer,
                                      const std::vector<unsigned int> &ptx_words,
                                      const std::vector<unsigned int> &cpu_words) {
  Tally &t = tallies()[kernel];
  t.words += cpu_words.size();
  if (ptx_words.size() != cpu_words.size()) {
    // With no pairing of words, the whole reference counts as different: 10 words against 12 adds
    // 12.
    t.differing += cpu_words.size();
    return ::testing::AssertionFailure() << kernel << ": " << buffer << " has " << ptx_words.size()
                                         << " words from the PTX, " << cpu_words.size() << " from the scalar path";
  }
  // count rises only on a mismatch, and first is set while it is still 0: differences at 3 and 7
  // give count 2, first 3.
  size_t count = 0, first = 0;
  for (size_t i = 0; i < cpu_words.size(); i++)
    if (ptx_words[i] != cpu_words[i] && count++ == 0) first = i;
  t.differing += count;
  if (count == 0) return ::testing::AssertionSuccess();
  char values[64];
  std::snprintf(values, sizeof values, "0x%08x from the PTX, 0x%08x from the scalar path", ptx_words[first],
                cpu_words[first]);
  return ::testing::AssertionFailure() << kernel << ": " << count << " of " << cpu_words.size() << " " << buffer
                                       << " words differ, the first at " << first << ": " << values;
}

::testing::AssertionResult device_done() {
  // Declarators are evaluated left to right, so the wait ends before the last error is read.
  const cudaError_t s = cudaDeviceSynchronize(), l = cudaGetLastError();
  if (s == cudaSuccess && l == cudaSuccess) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the CPU device reports " << cudaGetErrorString(s != cudaSuccess ? s : l);
}

std::vector<unsigned int> as_words(const std::vector<unsigned char> &bytes) {
  // Rounds up and zero-fills the tail: 5 bytes give 2 words, the last 3 bytes zero.
  std::vector<unsigned int> w((bytes.size() + 3) / 4, 0);
  std::memcpy(w.data(), bytes.data(), bytes.size());
  return w;
}

std::vector<unsigned int> as_words(const std::vector<int> &ints) {
  // Conversion is modulo 2^32, so -1 becomes 0xffffffff and different ints stay different.
  return std::vector<unsigned int>(ints.begin(), ints.end());
}

void PtxVsScalar::SetUp() {
  cpudev_knobs k;
  k.lanes = 1;
  reset_cpu_device(k);
}

void PtxVsScalar::TearDown() { reset_cpu_device(); }
