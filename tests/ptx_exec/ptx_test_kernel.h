// Small PTX kernels for the executor's tests: a body of instructions run by
// one thread per case, each thread reading its own words of the input and
// writing its own words of the output, so that a table of cases is one
// launch.
#ifndef TORQIX_TESTS_PTX_EXEC_PTX_TEST_KERNEL_H
#define TORQIX_TESTS_PTX_EXEC_PTX_TEST_KERNEL_H

#include <cstdint>
#include <string>
#include <vector>

#include "ptx_exec.h"

// The name the test modules are parsed under (it starts every message).
extern const char *const kTestFile;

// A module with the kernel "k"(.param .u64 out, .param .u64 in): %rd1 points
// at the thread's in_words input words, %rd0 at its out_words output words
// (thread i = ctaid.x * ntid.x + tid.x).  Registers declared for the body:
// %p0-15, %rs0-15 (16 bits), %r0-59, %f0-15, %rd2-27, %fd0-7.
// module_decls go before the kernel (.const or .shared variables).
std::string per_thread_kernel(const std::string &body, unsigned in_words, unsigned out_words,
                              const std::string &module_decls = "");

// Runs the kernel for in.size() / in_words threads in blocks of at most
// `block` threads and returns out_words words per thread.
std::vector<uint32_t> run_per_thread(const std::string &body, const std::vector<uint32_t> &in, unsigned in_words,
                                     unsigned out_words, const std::string &module_decls = "", unsigned block = 256);

// The 1-based line of `text` holding `marker`, as the messages count lines.
unsigned line_with(const std::string &text, const std::string &marker);

// The message of the ptx::Error that running f throws, or "" when none is.
template <class F>
std::string error_of(F f) {
  try {
    f();
  } catch (const ptx::Error &e) {
    return e.what();
  }
  return "";
}

// "<file>:<line>:" of the line with the marker, the start of its message.
std::string at_line(const std::string &text, const std::string &marker);

uint32_t float_bits(float f);
float bits_float(uint32_t b);

#endif  // TORQIX_TESTS_PTX_EXEC_PTX_TEST_KERNEL_H
