// torqix: shared types, constants and the state record.
//
// Every subsystem includes this header.  It holds the one state record
// `mystuff_t`, the wide-integer records of the device arithmetic, the result
// buffer layout and the codes that cross subsystem boundaries.  Each
// subsystem declares the functions it offers the others in headers of its
// own (driver/, engine/, kernels/, sieve/, io/, selftest/).
#ifndef TORQIX_H
#define TORQIX_H

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <sys/time.h>

#include "tq_cuda.h"

// ---------------------------------------------------------------- identity
#define NUMBER_PREFIX "R"
#define VERSION_STRING "0.21"

// ------------------------------------------------------------- constants
#define THREADS_PER_BLOCK 256
#define CLASS_COUNT 4620
#define RES_MAX_FACTORS 10
#define RES_WORDS 32
#define MAX_STAGE_K_RANGE 1155000000000ULL
#define REMAINDER_TABLE_SIZE 2002

// The CPU-sieve path's pipeline: at most NUM_STREAMS_MAX streams (NumStreams),
// each with a device table, and at most CPU_STREAMS_MAX host tables
// (CPUStreams) that the host fills while every stream holds one of its own.
#define NUM_STREAMS_MAX 10
#define CPU_STREAMS_MAX 5

// kernel ids; 0 passed to tf() means "choose automatically"
#define KERNEL_AUTO 0
#define KERNEL_UNKNOWN 0
#define KERNEL_64BIT_MUL32 1
#define KERNEL_75BIT_MUL32 2
#define KERNEL_95BIT_MUL32 3
#define KERNEL_64BIT_MUL32_GS 4
#define KERNEL_75BIT_MUL32_GS 5
#define KERNEL_95BIT_MUL32_GS 6

// run modes (field `mode`)
#define RUN_MODE_NORMAL 0
#define RUN_MODE_SIMPLE_SELFTEST 1
#define RUN_MODE_FULL_SELFTEST 2

// results of tf()
#define TF_SELFTEST_PASSED 0
#define TF_SELFTEST_NO_FACTOR 1
#define TF_SELFTEST_WRONG_FACTOR 2
#define TF_ERROR 1000000001
#define TF_QUIT 1000000002

// work-file status codes (get_next_assignment, clear_assignment, process_add_file)
#define WORKFILE_OK 0
#define WORKFILE_CANT_OPEN 1
#define WORKFILE_NO_VALID_ASSIGNMENT 2
#define WORKFILE_CANT_OPEN_WORKFILE 3
#define WORKFILE_CANT_OPEN_TEMPFILE 4
#define WORKFILE_ASSIGNMENT_NOT_FOUND 5
#define WORKFILE_CANT_RENAME 6
#define WORKFILE_READ_ERROR 7
#define WORKFILE_WRITE_ERROR 8

// print modes (field `print_mode`)
#define PRINT_MODE_FULL 0
#define PRINT_MODE_COMPACT 1

// stop-after-factor values (field `stop_after_factor`)
#define STOP_AFTER_FACTOR_DISABLED 0
#define STOP_AFTER_FACTOR_BITLEVEL 1
#define STOP_AFTER_FACTOR_CLASS 2

// markers of the per-class statistic `wait_percent`
#define WAIT_NOT_MEASURED (-1.0f)
#define WAIT_GPU_SIEVE (-2.0f)

// self-test types (argument of selftest())
#define SELFTEST_FULL 0
#define SELFTEST_SIMPLE 1

// ------------------------------------------------------------ wide integers
// Unsigned 96-bit and 192-bit integers, least significant word first.  The
// device arithmetic works on them word-generically: W is a plain 32-bit word
// (int96, int192: the types of the kernel parameters and the host), or, on
// the CPU device, a vector holding the word of one thread per lane.
template <class W>
struct int96_t {
  W w0, w1, w2;
};
template <class W>
struct int192_t {
  W w0, w1, w2, w3, w4, w5;
};
typedef int96_t<unsigned int> int96;
typedef int192_t<unsigned int> int192;

// One entry of the per-base residue table: bit r of `mask` (bit r%32 of word
// r/32) is set when a factor f with f mod `modulus` = r is possible.
typedef struct {
  unsigned int modulus;
  unsigned int *mask;
} remainder_entry_t;

// ------------------------------------------------------------ state record
typedef struct {
  // resources of the CPU-sieve path and the result buffer
  cudaStream_t stream[NUM_STREAMS_MAX];
  unsigned int *h_ktab[NUM_STREAMS_MAX + CPU_STREAMS_MAX];
  unsigned int *d_ktab1[NUM_STREAMS_MAX];
  unsigned int *h_RES;
  unsigned int *d_RES;

  // current assignment and residue table
  int base;
  remainder_entry_t remainder_table[REMAINDER_TABLE_SIZE];
  unsigned int exp;
  int bit_min;
  int bit_max;
  int stage_bit_max;

  // CPU-sieve settings
  int sieve_primes;
  int sieve_primes_adjust;
  int sieve_primes_adjust_max;
  int sieve_primes_min;
  int sieve_primes_max;

  // file names
  char workfile[51];
  char addfile[51];
  char resultfile[51];

  // settings, device facts and run state
  int num_streams;
  int cpu_streams;
  int compute_capability_major;
  int compute_capability_minor;
  int max_shared_mem_per_mp;
  int checkpoints;
  int checkpoint_delay;
  int mode;
  int stages;
  int stop_after_factor;
  int threads_per_grid_limit;
  int threads_per_grid;
  int work_file_add_delay;
  int addfile_status;

  // GPU sieve
  int sieve_on_gpu;
  int gpu_sieve_size;
  int gpu_sieve_primes;
  int gpu_sieve_process_size;
  unsigned int gpu_sieve_min_exp;
  unsigned char *d_sieve_bits;
  unsigned char *d_pinfo;
  int *d_rowinfo;

  // output settings and run control
  int print_mode;
  int allow_sleep;
  int timestamp_in_results;
  std::atomic<int> exit_requests;
  int verbosity;
  int selftest_type;
  int selftest_random_offset;

  // progress texts
  char progress_header[256];
  char progress_format[256];

  // figures of the stage and class under way
  int current_class;
  int launch_count;
  unsigned long long class_ms;
  float wait_percent;
  int status_header_countdown;
  int classes_done;
  int classes_needed;
  double ghz_days;
  char kernel_name[32];
  // what the stage's checkpoint file holds as far as this run knows (normal
  // work with Checkpoints=1; tf sets it): the finished stage's mark
  // (CHECKPOINT_STAGE_DONE), the last finished class it names, or -1 when
  // the disk holds no checkpoint of this stage
  int checkpoint_class;

  // identity
  char v5_user_id[51];
  char computer_id[51];

  // timer of the add-file checks (started by the first tf() of the run)
  struct timeval timer_last_addfilecheck;
} mystuff_t;

static_assert(std::atomic<int>::is_always_lock_free, "exit_requests must be lock-free");
// one device table per stream, and a host table for each stream and each
// table the host fills meanwhile
static_assert(sizeof(mystuff_t::d_ktab1) / sizeof(mystuff_t::d_ktab1[0]) ==
                  sizeof(mystuff_t::stream) / sizeof(mystuff_t::stream[0]),
              "one device table per stream");
static_assert(sizeof(mystuff_t::h_ktab) / sizeof(mystuff_t::h_ktab[0]) ==
                  sizeof(mystuff_t::stream) / sizeof(mystuff_t::stream[0]) + CPU_STREAMS_MAX,
              "a host table per stream and per CPU stream");

#endif  // TORQIX_H
