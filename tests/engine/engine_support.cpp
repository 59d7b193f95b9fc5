/*
 * Lets the tests drive the engine without running a kernel. Scripted launchers and a scripted
 * sieve preparation are placed in tf_seam, where they log each call in the global g_script and
 * return what its on_class callback decides. The script is cleared on installing and on removal,
 * so the installer object must live as long as the engine calls of a test. The fixture creates a
 * private directory first and then a record with its residue table, and takes them down in reverse
 * order. A separately written class filter serves as the reference.
 */
#include "engine_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "engine/residue_table.h"
#include "engine/tf_seam.h"
#include "engine/checkpoint.h"

// -------------------------------------------------------- scripted launchers

launcher_script g_script;

namespace {

// The call is recorded before the callback runs, so the log shows the record as the engine passed
// it, without the callback's changes. The callback can already find its own call at the end of the
// list.
int scripted(int kernel, unsigned long long k_min, unsigned long long k_max, mystuff_t *m)
{
  launcher_call call;
  call.kernel = kernel;
  call.k_min = k_min;
  call.k_max = k_max;
  call.klass = (int)(k_min % CLASS_COUNT);
  call.exit_requests = m->exit_requests.load();
  call.classes_done = m->classes_done;
  g_script.calls.push_back(call);
  if (g_script.on_class) return g_script.on_class(call, m);
  return 0;
}

// A launcher's arguments do not say which kernel it is, so each slot needs its own wrapper that
// supplies the number. The numbers must match the slots filled in the constructor below.
int scripted_64(unsigned long long a, unsigned long long b, mystuff_t *m) { return scripted(1, a, b, m); }
int scripted_75(unsigned long long a, unsigned long long b, mystuff_t *m) { return scripted(2, a, b, m); }
int scripted_95(unsigned long long a, unsigned long long b, mystuff_t *m) { return scripted(3, a, b, m); }
int scripted_64_gs(unsigned long long a, unsigned long long b, mystuff_t *m) { return scripted(4, a, b, m); }
int scripted_75_gs(unsigned long long a, unsigned long long b, mystuff_t *m) { return scripted(5, a, b, m); }
int scripted_95_gs(unsigned long long a, unsigned long long b, mystuff_t *m) { return scripted(6, a, b, m); }

void scripted_sieve_init(unsigned int, unsigned long long k_start, int)
{
  g_script.sieve_inits.push_back(k_start);
}

}  // namespace

scripted_launchers::scripted_launchers()
{
  // Clearing first drops calls and callbacks left by an earlier test.
  g_script = launcher_script();
  tf_seam.launcher[1] = scripted_64;
  tf_seam.launcher[2] = scripted_75;
  tf_seam.launcher[3] = scripted_95;
  tf_seam.launcher[4] = scripted_64_gs;
  tf_seam.launcher[5] = scripted_75_gs;
  tf_seam.launcher[6] = scripted_95_gs;
  tf_seam.sieve_init_class = scripted_sieve_init;
}

scripted_launchers::~scripted_launchers()
{
  tf_seam_reset();
  g_script = launcher_script();
}

// ------------------------------------------------------------------ fixture

void engine_fixture::SetUp()
{
  dir_.reset(new tqtest::working_dir());
  // A failure here leaves SetUp with m still null, which is why TearDown tests the pointer.
  ASSERT_FALSE(dir_->path().empty());

  m = new mystuff_t();
  build_remainder_table(m);
  m->base = 10;
  m->exp = 422057;
  m->bit_min = 60;
  m->bit_max = 61;
  m->stage_bit_max = 61;
  m->mode = RUN_MODE_NORMAL;
  m->verbosity = 0;
  m->print_mode = PRINT_MODE_FULL;
  m->checkpoints = 1;
  m->checkpoint_delay = 30;
  m->work_file_add_delay = 0;
  m->addfile_status = 0;
  m->stop_after_factor = STOP_AFTER_FACTOR_DISABLED;
  m->sieve_on_gpu = 0;
  // The minimum lies below the exponent 422057, so a test only has to set sieve_on_gpu to get the
  // GPU sieve kernels.
  m->gpu_sieve_min_exp = 100000;
  m->sieve_primes = 25000;
  m->exit_requests.store(0);
  m->selftest_type = 0;
  m->selftest_random_offset = 0;
  m->timestamp_in_results = 0;
  // The file names are relative and so depend on the private directory entered above.
  snprintf(m->workfile, sizeof(m->workfile), "worktodo.txt");
  snprintf(m->addfile, sizeof(m->addfile), "worktodo.add");
  snprintf(m->resultfile, sizeof(m->resultfile), "results.txt");
  m->v5_user_id[0] = '\0';
  m->computer_id[0] = '\0';
  memset(res_buffer, 0, sizeof(res_buffer));
  // The record borrows the fixture's buffer, so a test can fill or read results directly, and
  // TearDown must not free it.
  m->h_RES = res_buffer;
  gettimeofday(&m->timer_last_addfilecheck, nullptr);
  (void)cudaGetLastError();  // no error left over from an earlier test
  checkpoint_delete(m->base, m->exp);
}

void engine_fixture::TearDown()
{
  if (m != nullptr) {
    free_remainder_table(m);
    delete m;
    m = nullptr;
  }
  (void)cudaGetLastError();
  dir_.reset();
}

std::vector<int> classes_where(unsigned long long k0, const std::function<bool(unsigned long long)> &f)
{
  std::vector<int> out;
  for (unsigned long long i = 0; i < CLASS_COUNT; i++)
    if (f(k0 + i)) out.push_back((int)((k0 + i) % CLASS_COUNT));
  // The classes come in order of k, not of number: with k0 = 4625 the list would begin at class 5
  // and wrap to 0 later.
  return out;
}

bool needed_ref(unsigned int exp, unsigned long long k, const remainder_entry_t *e)
{
  // f can reach about 2^97, so 64 bits would not do.
  unsigned __int128 f = (unsigned __int128)k * 2 * exp + 1;
  for (unsigned int q : {3u, 5u, 7u, 11u})
    if (f % q == 0) return false;
  if (e != nullptr) {
    // A non-null entry needs a modulus above 0 and a mask. Residue 39 is looked up as bit 7 of
    // word 1.
    unsigned int r = (unsigned int)(f % e->modulus);
    if (((e->mask[r / 32] >> (r % 32)) & 1u) == 0) return false;
  }
  return true;
}

const remainder_entry_t *table_entry(const mystuff_t *m, int b)
{
  // The base is not checked; it must be one the table holds.
  return &m->remainder_table[remainder_table_index(b)];
}

std::string fmt(const char *format, ...)
{
  char buf[512];
  va_list ap;
  va_start(ap, format);
  // Text beyond 511 characters is cut off.
  vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  return buf;
}
