// The cuda build's own PTX of the four device units (nvcc -ptx with the
// back end's flags): every instruction of it decodes, and the nine kernels
// are there with the parameters the launchers pass.  The PTX comes from the
// build (torqix_ptx) or from the folder in TQ_PTX_DIR.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ptx_exec.h"
#include "tests/support/ptx_dir.h"

namespace {

struct Unit {
  const char *file;
  std::vector<std::pair<const char *, std::vector<size_t>>> kernels;
};

// exp, base, k_start (int96), ktab or sieve_bits, [process_bits,]
// tail_bits, prefix_power (int192), RES
const std::vector<size_t> kCpuSieveParams = {4, 4, 12, 8, 4, 24, 8};
const std::vector<size_t> kGpuSieveParams = {4, 4, 12, 8, 4, 4, 24, 8};

TEST(NvccPtx, EveryUnitParsesWithItsKernels) {
  const std::string dir = ptx_dir();
  if (dir.empty()) GTEST_SKIP() << "no PTX of the cuda build: nvcc was not found and TQ_PTX_DIR is not set";
  const Unit units[] = {
      {"tf_64bit.ptx", {{"torqix_64", kCpuSieveParams}, {"torqix_64_gs", kGpuSieveParams}}},
      {"tf_75bit.ptx", {{"torqix_75", kCpuSieveParams}, {"torqix_75_gs", kGpuSieveParams}}},
      {"tf_95bit.ptx", {{"torqix_95", kCpuSieveParams}, {"torqix_95_gs", kGpuSieveParams}}},
      {"gpusieve.ptx",
       {{"CalcModularInverses", {4, 8}}, {"CalcBitToClear", {4, 12, 8, 8}}, {"SegSieve", {8, 8, 4}}}},
  };
  for (const Unit &u : units) {
    SCOPED_TRACE(u.file);
    std::unique_ptr<ptx::Module> m;
    try {
      m = ptx::Module::load(dir + "/" + u.file);
    } catch (const ptx::Error &e) {
      FAIL() << e.what();
    }
    EXPECT_EQ(m->kernels().size(), u.kernels.size());
    for (const auto &k : u.kernels) {
      std::string entry;
      try {
        entry = m->entry(k.first);
      } catch (const ptx::Error &e) {
        ADD_FAILURE() << e.what();
        continue;
      }
      EXPECT_EQ(m->param_sizes(entry), k.second) << k.first;
    }
  }
}

}  // namespace
