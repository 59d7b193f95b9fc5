// The folder of the cuda build's PTX for the tests that run it through the
// PTX executor: TQ_PTX_DIR from the environment (to run the tests on other
// PTX, of an older commit say), else the build's own folder, which the test
// target names in TQ_PTX_DIR_DEFAULT; empty when neither is there.
#ifndef TORQIX_TESTS_SUPPORT_PTX_DIR_H
#define TORQIX_TESTS_SUPPORT_PTX_DIR_H

#include <cstdlib>
#include <string>

inline std::string ptx_dir() {
  const char *e = std::getenv("TQ_PTX_DIR");
  if (e != nullptr && *e != '\0') return e;
#ifdef TQ_PTX_DIR_DEFAULT
  return TQ_PTX_DIR_DEFAULT;
#else
  return std::string();
#endif
}

#endif  // TORQIX_TESTS_SUPPORT_PTX_DIR_H
