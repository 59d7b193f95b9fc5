// ptx_run FILE.ptx...: parses each PTX file as the executor does (so every
// instruction it could not run is reported with its line) and lists its
// kernels with the bytes of their parameters.
#include <cstdio>
#include <exception>

#include "ptx_exec.h"

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ptx_run FILE.ptx...\n");
    return 2;
  }
  int status = 0;
  for (int a = 1; a < argc; ++a) {
    try {
      auto m = ptx::Module::load(argv[a]);
      std::printf("%s\n", argv[a]);
      for (const std::string &k : m->kernels()) {
        std::printf("  %s (", k.c_str());
        const char *sep = "";
        for (size_t s : m->param_sizes(k)) {
          std::printf("%s%zu", sep, s);
          sep = ", ";
        }
        std::printf(")\n");
      }
    } catch (const std::exception &e) {
      std::fprintf(stderr, "%s\n", e.what());
      status = 1;
    }
  }
  return status;
}
