// Weak stand-ins for functions of other parts of the program that are not in
// the library yet; each goes once the real one is there.
#include <sys/time.h>

#include <cstdio>
#include <map>
#include <string>
#include <tuple>

#include "include/torqix.h"

#define TQ_WEAK __attribute__((weak))

TQ_WEAK int tf_class_64(unsigned long long, unsigned long long, mystuff_t *) { return 0; }
TQ_WEAK int tf_class_75(unsigned long long, unsigned long long, mystuff_t *) { return 0; }
TQ_WEAK int tf_class_95(unsigned long long, unsigned long long, mystuff_t *) { return 0; }
TQ_WEAK int tf_class_64_gs(unsigned long long, unsigned long long, mystuff_t *) { return 0; }
TQ_WEAK int tf_class_75_gs(unsigned long long, unsigned long long, mystuff_t *) { return 0; }
TQ_WEAK int tf_class_95_gs(unsigned long long, unsigned long long, mystuff_t *) { return 0; }
TQ_WEAK void sieve_init_class(unsigned int, unsigned long long, int) {}

TQ_WEAK int timer_init(struct timeval *timer) { return gettimeofday(timer, NULL); }
TQ_WEAK unsigned long long timer_diff(struct timeval *timer)
{
  struct timeval now;
  gettimeofday(&now, NULL);
  return (unsigned long long)(now.tv_sec - timer->tv_sec) * 1000000ULL + now.tv_usec - timer->tv_usec;
}

TQ_WEAK double vantorel_ghzdays(unsigned int exp, int bit_min, int bit_max)
{
  double sum = 0;
  for (int b = bit_min + 1; b <= bit_max; b++) {
    double c = b <= 62 ? 0.01116 : (b <= 64 ? 0.017832 : 0.016968);
    double p = 1;
    for (int i = 48; i < b; i++) p *= 2;
    for (int i = b; i < 48; i++) p /= 2;
    sum += p * c;
  }
  return 1680.0 / exp * sum;
}

TQ_WEAK void print_result_line(mystuff_t *m, int factors_found)
{
  if (m->mode == RUN_MODE_SIMPLE_SELFTEST) return;
  if (factors_found == 0)
    printf("no factor for %s[%d]%u from 2^%d to 2^%d [torqix %s %s]\n", NUMBER_PREFIX, m->base, m->exp,
           m->bit_min, m->stage_bit_max, VERSION_STRING, m->kernel_name);
  else
    printf("found %d factor%s for %s[%d]%u from 2^%2d to 2^%2d%s [torqix %s %s]\n", factors_found,
           factors_found > 1 ? "s" : "", NUMBER_PREFIX, m->base, m->exp, m->bit_min, m->stage_bit_max,
           (m->mode == RUN_MODE_NORMAL && m->classes_done < m->classes_needed) ? " (partially tested)" : "",
           VERSION_STRING, m->kernel_name);
}

TQ_WEAK int process_add_file(char *, char *addfile, int *addfile_status, int)
{
  FILE *f = fopen(addfile, "r");
  if (f == NULL) {
    *addfile_status = 0;
    return 0;
  }
  fclose(f);
  (*addfile_status)++;
  return 0;
}

namespace {
std::map<std::tuple<int, unsigned int>, std::tuple<int, int, int, int>> &stub_checkpoints()
{
  static std::map<std::tuple<int, unsigned int>, std::tuple<int, int, int, int>> files;
  return files;
}
}  // namespace

TQ_WEAK void checkpoint_write(int base, unsigned int exp, int bit_min, int bit_max, int cur_class, int num_factors)
{
  stub_checkpoints()[std::make_tuple(base, exp)] = std::make_tuple(bit_min, bit_max, cur_class, num_factors);
}

TQ_WEAK int checkpoint_read(int base, unsigned int exp, int bit_min, int bit_max, int *cur_class, int *num_factors)
{
  *cur_class = -1;
  *num_factors = 0;
  auto it = stub_checkpoints().find(std::make_tuple(base, exp));
  if (it == stub_checkpoints().end()) return 0;
  if (std::get<0>(it->second) != bit_min || std::get<1>(it->second) != bit_max) return 0;
  *cur_class = std::get<2>(it->second);
  *num_factors = std::get<3>(it->second);
  return 1;
}

TQ_WEAK void checkpoint_delete(int base, unsigned int exp) { stub_checkpoints().erase(std::make_tuple(base, exp)); }

static cudaError_t stub_pending_error = cudaSuccess;
TQ_WEAK cudaError_t cudaGetLastError(void)
{
  cudaError_t e = stub_pending_error;
  stub_pending_error = cudaSuccess;
  return e;
}
TQ_WEAK const char *cudaGetErrorString(cudaError_t) { return "invalid device ordinal"; }
TQ_WEAK cudaError_t cudaSetDevice(int device)
{
  if (device >= 0) return cudaSuccess;
  stub_pending_error = cudaErrorInvalidDevice;
  return stub_pending_error;
}
