// Helpers of the engine tests: a state record set up for a stage in a private
// working directory, and scripted class launchers.
#ifndef TORQIX_TESTS_ENGINE_SUPPORT_H
#define TORQIX_TESTS_ENGINE_SUPPORT_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "include/torqix.h"
#include "tests/support/file_test.h"
#include "tests/support/stdout_capture.h"

// One call of a scripted launcher.
struct launcher_call {
  int kernel;
  unsigned long long k_min;
  unsigned long long k_max;
  int klass;  // k_min mod CLASS_COUNT
  int exit_requests;
  int classes_done;
};

// The scripted launchers: every call is recorded; `on_class` (when set)
// decides the factor count of a class and may act on the record (set a stop
// request, leave a CUDA error, fill h_RES, ...).  Without it a class finds no
// factor.
struct launcher_script {
  std::vector<launcher_call> calls;
  std::vector<unsigned long long> sieve_inits;
  std::function<int(const launcher_call &, mystuff_t *)> on_class;
};

extern launcher_script g_script;

// Installs the scripted launchers and sieve preparation; the destructor puts
// the real ones back.
class scripted_launchers {
 public:
  scripted_launchers();
  ~scripted_launchers();
};

// A state record for one stage of R[10]422057 from 2^60 to 2^61 in normal
// mode, verbosity 0, checkpoints on (delay 30 s), no add file, no stop after
// a factor, the residue table built; plus a private working directory.
class engine_fixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  mystuff_t *m = nullptr;
  unsigned int res_buffer[RES_WORDS];

 private:
  std::unique_ptr<tqtest::working_dir> dir_;
};

// The reference class filter, from f = 2kp + 1 itself: prime to 3, 5, 7, 11
// and, with an entry, f mod M admitted by its mask.
bool needed_ref(unsigned int exp, unsigned long long k, const remainder_entry_t *e);

// the entry of base b in the record's table
const remainder_entry_t *table_entry(const mystuff_t *m, int b);

// printf into a std::string
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));

// every class k0 .. k0+4619 (as k mod 4620) that passes `f` (for a test's own
// reference filter)
std::vector<int> classes_where(unsigned long long k0, const std::function<bool(unsigned long long)> &f);

#endif  // TORQIX_TESTS_ENGINE_SUPPORT_H
