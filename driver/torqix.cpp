// The program: command line, start-up report and device bring-up, streams
// and buffers, sieve set-up and self-test, the work loop over assignments and
// their stages, and the teardown.
#include "driver/torqix_main.h"

#include <cerrno>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "torqix.h"
#include "driver/residue_table.h"
#include "driver/signal_handler.h"
#include "sieve/gpusieve.h"

#if __has_include("sieve/sieve.h")
#include "sieve/sieve.h"
#endif
#if __has_include("io/output.h")
#include "io/output.h"
#endif

// compile-time options of the CPU sieve, shown in the start-up report
#ifndef SIEVE_SIZE_LIMIT
#define SIEVE_SIZE_LIMIT 32
#endif
#ifndef SIEVE_SIZE
#define SIEVE_SIZE 193154
#endif
#ifndef SIEVE_SPLIT
#define SIEVE_SPLIT 250
#endif

namespace {

// The one state record of the process.  Static storage: it lives until the
// process ends, so the signal handler can reach it at any time.
mystuff_t mystuff;

// ------------------------------------------------------------ command line

// The text, past leading white space, starts with a minus sign.
bool has_minus_sign(const char *text)
{
  while (isspace((unsigned char)*text)) text++;
  return *text == '-';
}

// Decimal value for strtol-converted options: nothing may follow the number,
// no range error, and the result lies in [lo, hi].
bool parse_signed(const char *text, long lo, long hi, long *value)
{
  char *end;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (*end != '\0') return false;
  if (errno != 0) return false;
  if (v < lo || v > hi) return false;
  *value = v;
  return true;
}

// strtoul-converted value.  strtoul takes a minus sign and negates modulo
// 2^64, so "-18446744073709551614" would read as 2: a negative text whose
// magnitude is beyond the signed 64-bit range is refused here, and with
// `allow_negative` false every negative text (but "-0") is.
bool parse_unsigned(const char *text, bool allow_negative, unsigned long *value)
{
  char *end;
  errno = 0;
  unsigned long v = strtoul(text, &end, 10);
  if (*end != '\0') return false;
  if (errno != 0) return false;
  if (has_minus_sign(text) && v != 0) {
    if (!allow_negative) return false;
    if ((long)v > 0) return false;  // the magnitude wrapped past 2^63
  }
  *value = v;
  return true;
}

// <base> of "-tf": the 64-bit result read as a signed number in int range.
bool parse_tf_base(const char *text, int *base)
{
  unsigned long v;
  if (!parse_unsigned(text, true, &v)) return false;
  long s = (long)v;
  if (s < INT_MIN || s > INT_MAX) return false;
  *base = (int)s;
  return true;
}

bool parse_tf_exp(const char *text, unsigned int *exp)
{
  unsigned long v;
  if (!parse_unsigned(text, false, &v)) return false;
  if (v > 0xFFFFFFFFul) return false;
  *exp = (unsigned int)v;
  return true;
}

bool parse_int(const char *text, int *value)
{
  long v;
  if (!parse_signed(text, INT_MIN, INT_MAX, &v)) return false;
  *value = (int)v;
  return true;
}

// ---------------------------------------------------------------- teardown

void teardown(void)
{
  for (int i = 0; i < mystuff.num_streams; i++) cudaStreamDestroy(mystuff.stream[i]);
  cudaFree(mystuff.d_RES);
  cudaFreeHost(mystuff.h_RES);
  for (int i = 0; i < mystuff.num_streams + mystuff.cpu_streams; i++) cudaFreeHost(mystuff.h_ktab[i]);
  for (int i = 0; i < mystuff.num_streams; i++) cudaFree(mystuff.d_ktab1[i]);
  sieve_free();
  if (mystuff.sieve_on_gpu) {
    cudaFree(mystuff.d_sieve_bits);
    cudaFree(mystuff.d_pinfo);
    cudaFree(mystuff.d_rowinfo);
  }
  free_remainder_table(&mystuff);
}

// --------------------------------------------------------------- work file

void print_clear_assignment_error(int status)
{
  switch (status) {
    case WORKFILE_CANT_OPEN_WORKFILE:
      printf("ERROR: clear_assignment() / modify_assignment(): can't open \"%s\"\n", mystuff.workfile);
      break;
    case WORKFILE_CANT_OPEN_TEMPFILE:
      printf("ERROR: clear_assignment() / modify_assignment(): can't open \"__worktodo__.tmp\"\n");
      break;
    case WORKFILE_ASSIGNMENT_NOT_FOUND:
      printf("ERROR: clear_assignment() / modify_assignment(): assignment not found in \"%s\"\n",
             mystuff.workfile);
      break;
    case WORKFILE_CANT_RENAME:
      printf("ERROR: clear_assignment() / modify_assignment(): can't rename workfiles\n");
      break;
    case WORKFILE_WRITE_ERROR:  // the rewrite was abandoned; the work file is unchanged
      printf("ERROR: clear_assignment() / modify_assignment(): can't write \"__worktodo__.tmp\"\n");
      break;
    default:
      printf("ERROR: clear_assignment() / modify_assignment(): Unknown error (%d)\n", status);
      break;
  }
}

// Did a write to the results file fail since the last call?  A stage whose
// result or factors could not be recorded must not be removed from the work
// file, or its factors would be lost with it.
bool results_file_failed(void)
{
#ifdef TQ_HAVE_RESULTS_WRITE_FAILED
  return results_write_failed_take();
#else
  return false;
#endif
}

// Splits off the first stage of the current assignment: the longest run of
// bit levels from bit_min whose k range stays within MAX_STAGE_K_RANGE, at
// least one bit level.
void first_stage(void)
{
  mystuff.stage_bit_max = mystuff.bit_max;
  if (mystuff.stages == 1) {
    unsigned long long k0 = calculate_k(mystuff.exp, mystuff.bit_min);
    int d = mystuff.bit_max - mystuff.bit_min;
    while (calculate_k(mystuff.exp, mystuff.bit_min + d) - k0 > MAX_STAGE_K_RANGE && d > 1) d--;
    mystuff.stage_bit_max = mystuff.bit_min + d;
  }
}

// The stage's result or a factor did not reach the results file: it is only
// on the console.
void report_unrecorded_results(int use_work_file)
{
  printf("WARNING: the results of %s[%d]%u from 2^%d to 2^%d could not be written to \"%s\"!\n",
         NUMBER_PREFIX, mystuff.base, mystuff.exp, mystuff.bit_min, mystuff.stage_bit_max,
         mystuff.resultfile);
  if (use_work_file)
    printf("         Keeping the assignment in \"%s\"; stopping.\n", mystuff.workfile);
}

bool stop_requested(void)
{
  return mystuff.exit_requests.load() != 0;
}

// The work loop: assignments from the work file (or the one of "-tf"),
// stage by stage.  Returns the exit status; every end with 0 runs the
// teardown first.
int work_loop(int use_work_file, int tf_base, unsigned int tf_exp, int tf_bit_min, int tf_bit_max)
{
  register_signal_handler(&mystuff);
  results_file_failed();  // nothing of the self-test counts here

  if (!use_work_file) {
    mystuff.work_file_add_delay = 0;
  } else if (mystuff.work_file_add_delay != 0) {
    if (process_add_file(mystuff.workfile, mystuff.addfile, &mystuff.addfile_status, mystuff.verbosity) != 0)
      mystuff.work_file_add_delay = 0;
  }

  int status = 0;  // exit status after the teardown
  for (;;) {
    if (use_work_file) {
      int s = get_next_assignment(mystuff.workfile, &mystuff.base, &mystuff.exp, &mystuff.bit_min,
                                  &mystuff.bit_max, NULL, mystuff.verbosity);
      if (s == WORKFILE_CANT_OPEN) {
        printf("ERROR: get_next_assignment(): can't open \"%s\"\n", mystuff.workfile);
        break;
      } else if (s == WORKFILE_NO_VALID_ASSIGNMENT) {
        printf("ERROR: get_next_assignment(): no valid assignment found in \"%s\"\n", mystuff.workfile);
        break;
      } else if (s != WORKFILE_OK) {
        printf("ERROR: get_next_assignment(): Unknown error (%d)\n", s);
        break;
      }
    } else {
      mystuff.base = tf_base;
      mystuff.exp = tf_exp;
      mystuff.bit_min = tf_bit_min;
      mystuff.bit_max = tf_bit_max;
    }

    if (mystuff.verbosity >= 1)
      printf("got assignment: base=%d exp=%u bit_min=%d bit_max=%d (%.2f GHz-days)\n", mystuff.base,
             mystuff.exp, mystuff.bit_min, mystuff.bit_max,
             vantorel_ghzdays(mystuff.exp, mystuff.bit_min, mystuff.bit_max));

    if (mystuff.sieve_on_gpu != 0 && mystuff.exp < mystuff.gpu_sieve_min_exp) {
      printf("ERROR: GPU sieve requested but current settings don't allow exponents below\n");
      printf("       %u. You can decrease the value of GPUSievePrimes in torqix.ini \n",
             mystuff.gpu_sieve_min_exp);
      printf("       lower this limit.\n");
      return 1;
    }

    first_stage();
    int clear_result = 0;
    bool stopped = false;
    while (mystuff.stage_bit_max <= mystuff.bit_max) {
      if (stop_requested()) {
        stopped = true;
        break;
      }
      fflush(stdout);
      int r = tf(&mystuff, 0, 0, KERNEL_AUTO);
      if (r == TF_ERROR) return 1;
      if (r == TF_QUIT) {  // a stop request; the line stays as it is
        if (results_file_failed()) {
          // tf wrote no checkpoint past the factor: the next run finds it again
          report_unrecorded_results(use_work_file);
          status = 1;
        }
        stopped = true;
        break;
      }
      if (r < 0) {
        printf("ERROR: tf() returned %d for %s[%d]%u from 2^%d to 2^%d\n", r, NUMBER_PREFIX, mystuff.base,
               mystuff.exp, mystuff.bit_min, mystuff.stage_bit_max);
        return 1;
      }

      int bit_min_new;
      if (mystuff.stop_after_factor > 0 && r > 0) {
        mystuff.stage_bit_max = mystuff.bit_max;
        bit_min_new = 0;
      } else {
        bit_min_new = (mystuff.stage_bit_max == mystuff.bit_max) ? 0 : mystuff.stage_bit_max;
      }

      if (results_file_failed()) {
        // the stage's result (and any factor) is only on the console: keep
        // the line so that the stage runs again, and stop the run here
        report_unrecorded_results(use_work_file);
        status = 1;
        if (use_work_file) {
          stopped = true;
          break;
        }
      } else if (use_work_file) {
        clear_result = clear_assignment(mystuff.workfile, mystuff.base, mystuff.exp, mystuff.bit_min,
                                        mystuff.bit_max, bit_min_new);
        if (clear_result != 0) print_clear_assignment_error(clear_result);
      }

      mystuff.bit_min = mystuff.stage_bit_max;
      mystuff.stage_bit_max++;
    }
    if (stopped) break;
    if (!use_work_file) break;
    if (clear_result != 0 || stop_requested()) break;
  }

  teardown();
  return status;
}

}  // namespace

void print_last_CUDA_error(void)
{
  cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) printf("  cudaGetLastError() returned %d: %s\n", (int)err, cudaGetErrorString(err));
}

int torqix_main(int argc, char **argv)
{
  // Every line reaches a log or a pipe when it is printed, as it does the
  // terminal: the stop notices, written straight to the descriptor, then
  // stand after the lines printed before them, and a second signal's
  // immediate end loses nothing that was printed.
  setvbuf(stdout, NULL, _IOLBF, 0);

  // ------------------------------------------ residue table, start values
  build_remainder_table(&mystuff);

  mystuff.exit_requests.store(0);
  mystuff.verbosity = 1;
  snprintf(mystuff.workfile, sizeof(mystuff.workfile), "%s", "worktodo.txt");
  snprintf(mystuff.addfile, sizeof(mystuff.addfile), "%s", "worktodo.add");
  snprintf(mystuff.resultfile, sizeof(mystuff.resultfile), "%s", "results.txt");
  mystuff.sieve_on_gpu = 0;
  mystuff.gpu_sieve_size = 64 << 20;
  mystuff.gpu_sieve_primes = 82486;
  mystuff.gpu_sieve_process_size = 16 << 10;
  mystuff.mode = RUN_MODE_NORMAL;
  mystuff.bit_min = -1;
  mystuff.bit_max = -1;
  mystuff.stage_bit_max = -1;
  mystuff.addfile_status = -1;
  mystuff.selftest_type = 0;

  // ----------------------------------------------------------- command line
  int device_number = 0;
  int use_work_file = 1;
  int tf_base = 0, tf_bit_min = 0, tf_bit_max = 0;
  unsigned int tf_exp = 0;

  int i = 1;
  while (i < argc) {
    if (!strcmp(argv[i], "-h")) {
      print_help(argv[0]);
      return 0;
    } else if (!strcmp(argv[i], "-d")) {
      if (i + 1 >= argc) {
        printf("ERROR: no device number specified for option \"-d\"\n");
        return 1;
      }
      if (!parse_int(argv[i + 1], &device_number)) {
        printf("ERROR: can't parse <device number> for option \"-d\"\n");
        return 1;
      }
      i += 2;
    } else if (!strcmp(argv[i], "-tf")) {
      if (i + 4 >= argc) {
        printf("ERROR: missing parameters for option \"-tf\"\n");
        return 1;
      }
      if (!parse_tf_base(argv[i + 1], &tf_base)) {
        printf("ERROR: can't parse parameter <base> for option \"-tf\"\n");
        return 1;
      }
      if (!parse_tf_exp(argv[i + 2], &tf_exp)) {
        printf("ERROR: can't parse parameter <exp> for option \"-tf\"\n");
        return 1;
      }
      if (!parse_int(argv[i + 3], &tf_bit_min)) {
        printf("ERROR: can't parse parameter <min> for option \"-tf\"\n");
        return 1;
      }
      if (!parse_int(argv[i + 4], &tf_bit_max)) {
        printf("ERROR: can't parse parameter <max> for option \"-tf\"\n");
        return 1;
      }
      if (!valid_assignment(tf_base, tf_exp, tf_bit_min, tf_bit_max, mystuff.verbosity)) return 1;
      use_work_file = 0;
      i += 5;
    } else if (!strcmp(argv[i], "-st")) {
      mystuff.mode = RUN_MODE_FULL_SELFTEST;
      mystuff.selftest_type = 1;
      i++;
    } else if (!strcmp(argv[i], "-st2")) {
      mystuff.mode = RUN_MODE_FULL_SELFTEST;
      mystuff.selftest_type = 2;
      i++;
    } else if (!strcmp(argv[i], "--timertest")) {
      timertest();
      return 0;
    } else if (!strcmp(argv[i], "--sleeptest")) {
      sleeptest();
      return 0;
    } else if (!strcmp(argv[i], "-v")) {
      if (i + 1 >= argc) {
        printf("ERROR: no verbosity level specified for option \"-v\"\n");
        return 1;
      }
      int v;
      if (!parse_int(argv[i + 1], &v)) {
        printf("ERROR: can't parse verbosity level for option \"-v\"\n");
        return 1;
      }
      if (v > 3) {
        printf("WARNING: maximum verbosity level is 3\n");
        v = 3;
      }
      if (v < 0) {
        printf("WARNING: minumum verbosity level is 0\n");
        v = 0;
      }
      mystuff.verbosity = v;
      i += 2;
    } else {
      i++;  // not an option: ignored
    }
  }

  // ----------------------------------------------------- start-up report
  printf("torqix (quelstra) v%s (%dbit built)\n", VERSION_STRING, (int)(sizeof(void *) * 8));
  printf("Compiled on %s\n\n", __DATE__);

  if (mystuff.verbosity >= 1) {
    printf("Compiletime options\n");
    printf("  THREADS_PER_BLOCK         %d\n", THREADS_PER_BLOCK);
    printf("  SIEVE_SIZE_LIMIT          %dkiB\n", SIEVE_SIZE_LIMIT);
    printf("  SIEVE_SIZE                %dbits\n", SIEVE_SIZE);
    printf("  SIEVE_SPLIT               %d\n", SIEVE_SPLIT);
    printf("  MORE_CLASSES              enabled\n");
  }

  read_config(&mystuff);

  if (mystuff.verbosity >= 1) {
    printf("\nCUDA version info\n");
    printf("  binary compiled for CUDA  %d.%d\n", CUDART_VERSION / 1000, CUDART_VERSION % 100);
  }
  int runtime_version = 0, driver_version = 0;
  cudaRuntimeGetVersion(&runtime_version);
  if (mystuff.verbosity >= 1)
    printf("  CUDA runtime version      %d.%d\n", runtime_version / 1000, runtime_version % 100);
  cudaDriverGetVersion(&driver_version);
  if (mystuff.verbosity >= 1)
    printf("  CUDA driver version       %d.%d\n", driver_version / 1000, driver_version % 100);

  if (driver_version < CUDART_VERSION) {
    printf("ERROR: current CUDA driver version is lower than the CUDA toolkit version used during compile!\n");
    printf("       Please update your graphics driver.\n");
    return 1;
  }
  if (runtime_version != CUDART_VERSION) {
    printf("ERROR: CUDA runtime version must match the CUDA toolkit version used during compile!\n");
    return 1;
  }

  if (cudaSetDevice(device_number) != cudaSuccess) {
    printf("cudaSetDevice(%d) failed\n", device_number);
    print_last_CUDA_error();
    return 1;
  }

  struct cudaDeviceProp deviceinfo;
  memset(&deviceinfo, 0, sizeof(deviceinfo));
  if (cudaGetDeviceProperties(&deviceinfo, device_number) != cudaSuccess) {
    printf("ERROR: cudaGetDeviceProperties() failed for device %d\n", device_number);
    print_last_CUDA_error();
    return 1;
  }
  mystuff.compute_capability_major = deviceinfo.major;
  mystuff.compute_capability_minor = deviceinfo.minor;
  mystuff.max_shared_mem_per_mp = (int)deviceinfo.sharedMemPerMultiprocessor;

  if (mystuff.verbosity >= 1) {
    // clock rates through the attribute query: newer toolkits dropped them
    // from the device properties
    int clock_khz = 0, memory_clock_khz = 0;
    cudaDeviceGetAttribute(&clock_khz, cudaDevAttrClockRate, device_number);
    cudaDeviceGetAttribute(&memory_clock_khz, cudaDevAttrMemoryClockRate, device_number);
    cudaGetLastError();  // a failed query only leaves its value at 0

    int cores_per_mp = 0;
    if (deviceinfo.major == 1) cores_per_mp = 8;
    else if (deviceinfo.major == 2 && deviceinfo.minor == 0) cores_per_mp = 32;
    else if (deviceinfo.major == 2 && deviceinfo.minor == 1) cores_per_mp = 48;
    else if (deviceinfo.major == 3) cores_per_mp = 192;
    else if (deviceinfo.major == 5) cores_per_mp = 128;

    printf("\nCUDA device info\n");
    printf("  name                      %s\n", deviceinfo.name);
    printf("  compute capability        %d.%d\n", deviceinfo.major, deviceinfo.minor);
    printf("  max threads per block     %d\n", deviceinfo.maxThreadsPerBlock);
    printf("  max shared memory per MP  %d byte\n", mystuff.max_shared_mem_per_mp);
    printf("  number of multiprocessors %d\n", deviceinfo.multiProcessorCount);
    if (cores_per_mp > 0) {
      printf("  CUDA cores per MP         %d\n", cores_per_mp);
      printf("  CUDA cores - total        %d\n", deviceinfo.multiProcessorCount * cores_per_mp);
    }
    printf("  clock rate (CUDA cores)   %dMHz\n", clock_khz / 1000);
    printf("  memory clock rate:        %dMHz\n", memory_clock_khz / 1000);
    printf("  memory bus width:         %d bit\n", deviceinfo.memoryBusWidth);
  }

  if (mystuff.compute_capability_major == 1 && mystuff.compute_capability_minor == 0) {
    printf("Sorry, devices with compute capability 1.0 are not supported!\n");
    return 1;
  }
  if (deviceinfo.maxThreadsPerBlock < THREADS_PER_BLOCK) {
    printf("\nERROR: THREADS_PER_BLOCK > deviceinfo.maxThreadsPerBlock\n");
    return 1;
  }

  cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync);
  cudaGetLastError();  // its status does not matter; keep it from surfacing later

  if (mystuff.verbosity >= 1) printf("\nAutomatic parameters\n");

  if (deviceinfo.multiProcessorCount < 1) {
    printf("ERROR: the device reports %d multiprocessors\n", deviceinfo.multiProcessorCount);
    return 1;
  }
  long long threads = (long long)deviceinfo.multiProcessorCount * THREADS_PER_BLOCK;
  while (2 * threads <= mystuff.threads_per_grid_limit) threads *= 2;
  if (threads > INT_MAX) {
    printf("ERROR: the device reports %d multiprocessors\n", deviceinfo.multiProcessorCount);
    return 1;
  }
  mystuff.threads_per_grid = (int)threads;
  if (mystuff.verbosity >= 1) printf("  threads per grid          %d\n", mystuff.threads_per_grid);
  if (mystuff.threads_per_grid % THREADS_PER_BLOCK != 0) {
    printf("ERROR: mystuff.threads_per_grid is _NOT_ a multiple of THREADS_PER_BLOCK\n");
    return 1;
  }

  srandom((unsigned int)time(NULL));
  mystuff.selftest_random_offset = (int)(random() % 25000000);
  if (mystuff.verbosity >= 2) printf("  random selftest offset    %d\n", mystuff.selftest_random_offset);

  // --------------------------------------------------- streams and buffers
  for (i = 0; i < mystuff.num_streams; i++) {
    if (cudaStreamCreate(&mystuff.stream[i]) != cudaSuccess) {
      printf("ERROR: cudaStreamCreate() failed for stream %d\n", i);
      print_last_CUDA_error();
      return 1;
    }
  }
  size_t ktab_bytes = (size_t)mystuff.threads_per_grid * sizeof(unsigned int);
  for (i = 0; i < mystuff.num_streams + mystuff.cpu_streams; i++) {
    if (cudaHostAlloc((void **)&mystuff.h_ktab[i], ktab_bytes, cudaHostAllocDefault) != cudaSuccess) {
      printf("ERROR: cudaHostAlloc(h_ktab[%d]) failed\n", i);
      print_last_CUDA_error();
      return 1;
    }
  }
  for (i = 0; i < mystuff.num_streams; i++) {
    if (cudaMalloc((void **)&mystuff.d_ktab1[i], ktab_bytes) != cudaSuccess) {
      printf("ERROR: cudaMalloc(d_ktab1[%d]) failed\n", i);
      print_last_CUDA_error();
      return 1;
    }
  }
  if (cudaHostAlloc((void **)&mystuff.h_RES, RES_WORDS * sizeof(unsigned int), cudaHostAllocDefault) !=
      cudaSuccess) {
    printf("ERROR: cudaHostAlloc(h_RES) failed\n");
    print_last_CUDA_error();
    return 1;
  }
  if (cudaMalloc((void **)&mystuff.d_RES, RES_WORDS * sizeof(unsigned int)) != cudaSuccess) {
    printf("ERROR: cudaMalloc(d_RES) failed\n");
    print_last_CUDA_error();
    return 1;
  }

  // ----------------------------------------------------------------- sieves
  sieve_init();
  if (mystuff.sieve_on_gpu != 0) {
    gpusieve_init(&mystuff);
    cudaGetLastError();  // the cache preference's status does not matter
  }
  if (mystuff.verbosity >= 1) printf("\n");
  mystuff.sieve_primes_adjust_max = mystuff.sieve_primes_max;

  // -------------------------------------------------------------- self-test
  if (mystuff.mode != RUN_MODE_NORMAL) {
    selftest(&mystuff, SELFTEST_FULL);  // the verdict is on the console
    teardown();
    return 0;
  }
  mystuff.mode = RUN_MODE_SIMPLE_SELFTEST;
  printf("running a simple selftest...\n");
  if (selftest(&mystuff, SELFTEST_SIMPLE) != 0) return 1;
  mystuff.mode = RUN_MODE_NORMAL;

  // -------------------------------------------------------------- work loop
  return work_loop(use_work_file, tf_base, tf_exp, tf_bit_min, tf_bit_max);
}
