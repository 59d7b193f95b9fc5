// Device bring-up and teardown.
#include "driver/device.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/residue_table.h"
#include "sieve/gpusieve.h"
#include "sieve/sieve.h"

namespace {

// The CUDA version info, and the refusal of a driver older than the toolkit
// of the build or of a runtime other than it.
bool check_versions(const mystuff_t *mystuff)
{
  if (mystuff->verbosity >= 1) {
    printf("\nCUDA version info\n");
    printf("  binary compiled for CUDA  %d.%d\n", CUDART_VERSION / 1000, CUDART_VERSION % 100);
  }
  // Both versions start at 0, so a query that leaves its variable unwritten ends in a refusal
  // below, not in a pass.
  int runtime_version = 0, driver_version = 0;
  cudaRuntimeGetVersion(&runtime_version);
  if (mystuff->verbosity >= 1)
    printf("  CUDA runtime version      %d.%d\n", runtime_version / 1000, runtime_version % 100);
  cudaDriverGetVersion(&driver_version);
  if (mystuff->verbosity >= 1)
    printf("  CUDA driver version       %d.%d\n", driver_version / 1000, driver_version % 100);

  // A newer driver passes, while the runtime further down has to match exactly. Both refusals
  // print at every verbosity.
  if (driver_version < CUDART_VERSION) {
    printf("ERROR: current CUDA driver version is lower than the CUDA toolkit version used during compile!\n");
    printf("       Please update your graphics driver.\n");
    return false;
  }
  if (runtime_version != CUDART_VERSION) {
    printf("ERROR: CUDA runtime version must match the CUDA toolkit version used during compile!\n");
    return false;
  }
  return true;
}

// The "CUDA device info" block of the report.
void print_device_info(const mystuff_t *mystuff, const struct cudaDeviceProp &deviceinfo, int device_number)
{
  // clock rates through the attribute query: newer toolkits dropped them
  // from the device properties
  int clock_khz = 0, memory_clock_khz = 0;
  cudaDeviceGetAttribute(&clock_khz, cudaDevAttrClockRate, device_number);
  cudaDeviceGetAttribute(&memory_clock_khz, cudaDevAttrMemoryClockRate, device_number);
  cudaGetLastError();  // a failed query only leaves its value at 0

  // Stays 0 for a compute capability that is not listed, and both core lines are then left out. A
  // device of major 5 with 16 multiprocessors reports 16 * 128 = 2048 cores.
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
  // Read from the state record, not from deviceinfo, so select_device has to store it before it
  // calls this function.
  printf("  max shared memory per MP  %d byte\n", mystuff->max_shared_mem_per_mp);
  printf("  number of multiprocessors %d\n", deviceinfo.multiProcessorCount);
  if (cores_per_mp > 0) {
    printf("  CUDA cores per MP         %d\n", cores_per_mp);
    printf("  CUDA cores - total        %d\n", deviceinfo.multiProcessorCount * cores_per_mp);
  }
  // The attribute is in kHz, so 1405000 prints as 1405MHz, and a failed query prints as 0MHz.
  printf("  clock rate (CUDA cores)   %dMHz\n", clock_khz / 1000);
  printf("  memory clock rate:        %dMHz\n", memory_clock_khz / 1000);
  printf("  memory bus width:         %d bit\n", deviceinfo.memoryBusWidth);
}

// Selects the device, takes its facts into the state record and reports
// them; refuses a device that cannot run the kernels.
bool select_device(mystuff_t *mystuff, int device_number, struct cudaDeviceProp *deviceinfo)
{
  // Makes the device current for this host thread. The streams and buffers acquired later belong
  // to it, so this has to come before them.
  if (cudaSetDevice(device_number) != cudaSuccess) {
    printf("cudaSetDevice(%d) failed\n", device_number);
    print_last_CUDA_error();
    return false;
  }

  memset(deviceinfo, 0, sizeof(*deviceinfo));
  if (cudaGetDeviceProperties(deviceinfo, device_number) != cudaSuccess) {
    printf("ERROR: cudaGetDeviceProperties() failed for device %d\n", device_number);
    print_last_CUDA_error();
    return false;
  }
  mystuff->compute_capability_major = deviceinfo->major;
  mystuff->compute_capability_minor = deviceinfo->minor;
  mystuff->max_shared_mem_per_mp = (int)deviceinfo->sharedMemPerMultiprocessor;

  // Reported before the two refusals below, so that the user sees the data of a device that is
  // turned down.
  if (mystuff->verbosity >= 1) print_device_info(mystuff, *deviceinfo, device_number);

  if (mystuff->compute_capability_major == 1 && mystuff->compute_capability_minor == 0) {
    printf("Sorry, devices with compute capability 1.0 are not supported!\n");
    return false;
  }
  // The block size is fixed at build time and cannot shrink to suit a smaller device.
  if (deviceinfo->maxThreadsPerBlock < THREADS_PER_BLOCK) {
    printf("\nERROR: THREADS_PER_BLOCK > deviceinfo.maxThreadsPerBlock\n");
    return false;
  }

  // Lets the host thread sleep while it waits for the device, where spinning would keep a CPU core
  // busy.
  cudaSetDeviceFlags(cudaDeviceScheduleBlockingSync);
  cudaGetLastError();  // its status does not matter; keep it from surfacing later
  return true;
}

// The "Automatic parameters": threads per grid (multiprocessors x
// THREADS_PER_BLOCK, doubled while it stays within the GridSize limit) and
// the random offset of the self-test.
bool set_automatic_parameters(mystuff_t *mystuff, const struct cudaDeviceProp &deviceinfo)
{
  if (mystuff->verbosity >= 1) printf("\nAutomatic parameters\n");

  // A count of 0 would make the product below 0, and doubling 0 never gets past the limit, so the
  // loop would not end.
  if (deviceinfo.multiProcessorCount < 1) {
    printf("ERROR: the device reports %d multiprocessors\n", deviceinfo.multiProcessorCount);
    return false;
  }
  // Computed in 64 bits so that the product and the doubling do not overflow an int. With 10
  // multiprocessors, blocks of 256 threads and a limit of 1048576, 2560 doubles eight times to
  // 655360, as the next step, 1310720, is too large. The limit stops only the doubling: a first
  // product already above it is kept.
  long long threads = (long long)deviceinfo.multiProcessorCount * THREADS_PER_BLOCK;
  while (2 * threads <= mystuff->threads_per_grid_limit) threads *= 2;
  if (threads > INT_MAX) {
    printf("ERROR: the device reports %d multiprocessors\n", deviceinfo.multiProcessorCount);
    return false;
  }
  mystuff->threads_per_grid = (int)threads;
  if (mystuff->verbosity >= 1) printf("  threads per grid          %d\n", mystuff->threads_per_grid);
  // Holds by construction, since doubling keeps a multiple a multiple. It guards the rule that a
  // grid consists of whole blocks if the computation above is changed.
  if (mystuff->threads_per_grid % THREADS_PER_BLOCK != 0) {
    printf("ERROR: mystuff.threads_per_grid is _NOT_ a multiple of THREADS_PER_BLOCK\n");
    return false;
  }

  // The seed changes once per second, so two starts within the same second draw the same offset.
  // The offset lies between 0 and 24999999.
  srandom((unsigned int)time(NULL));
  mystuff->selftest_random_offset = (int)(random() % 25000000);
  if (mystuff->verbosity >= 2) printf("  random selftest offset    %d\n", mystuff->selftest_random_offset);
  return true;
}

// The streams, the pinned and device k tables of the CPU-sieve path and the
// result buffers.
bool acquire_buffers(mystuff_t *mystuff)
{
  for (int i = 0; i < mystuff->num_streams; i++) {
    if (cudaStreamCreate(&mystuff->stream[i]) != cudaSuccess) {
      printf("ERROR: cudaStreamCreate() failed for stream %d\n", i);
      print_last_CUDA_error();
      return false;
    }
  }
  // One 32-bit word per thread of the grid, so threads_per_grid must be final by now: 655360
  // threads make 2621440 bytes per table.
  size_t ktab_bytes = (size_t)mystuff->threads_per_grid * sizeof(unsigned int);
  // There are cpu_streams more host tables than streams or device tables, so an index from
  // num_streams upward has a host table only.
  for (int i = 0; i < mystuff->num_streams + mystuff->cpu_streams; i++) {
    // Page-locked memory, which the device can copy from asynchronously. It has to be released
    // with cudaFreeHost, not with free.
    if (cudaHostAlloc((void **)&mystuff->h_ktab[i], ktab_bytes, cudaHostAllocDefault) != cudaSuccess) {
      printf("ERROR: cudaHostAlloc(h_ktab[%d]) failed\n", i);
      print_last_CUDA_error();
      return false;
    }
  }
  for (int i = 0; i < mystuff->num_streams; i++) {
    if (cudaMalloc((void **)&mystuff->d_ktab1[i], ktab_bytes) != cudaSuccess) {
      printf("ERROR: cudaMalloc(d_ktab1[%d]) failed\n", i);
      print_last_CUDA_error();
      return false;
    }
  }
  // The host and device result buffers have the same size, RES_WORDS words.
  if (cudaHostAlloc((void **)&mystuff->h_RES, RES_WORDS * sizeof(unsigned int), cudaHostAllocDefault) !=
      cudaSuccess) {
    printf("ERROR: cudaHostAlloc(h_RES) failed\n");
    print_last_CUDA_error();
    return false;
  }
  if (cudaMalloc((void **)&mystuff->d_RES, RES_WORDS * sizeof(unsigned int)) != cudaSuccess) {
    printf("ERROR: cudaMalloc(d_RES) failed\n");
    print_last_CUDA_error();
    return false;
  }
  return true;
}

// The CPU sieve, and the GPU sieve when it is on.
void init_sieves(mystuff_t *mystuff)
{
  // Runs even when the GPU sieve is on, and teardown likewise calls sieve_free in both cases.
  sieve_init();
  if (mystuff->sieve_on_gpu != 0) {
    gpusieve_init(mystuff);
    cudaGetLastError();  // the cache preference's status does not matter
  }
  if (mystuff->verbosity >= 1) printf("\n");
  mystuff->sieve_primes_adjust_max = mystuff->sieve_primes_max;
}

}  // namespace

void print_last_CUDA_error(void)
{
  // Reading the error also resets it, so call this directly after the failed call, before another
  // runtime call can replace the error.
  cudaError_t err = cudaGetLastError();
  if (err != cudaSuccess) printf("  cudaGetLastError() returned %d: %s\n", (int)err, cudaGetErrorString(err));
}

// The order matters: versions are checked before a device is selected, the device's multiprocessor
// count gives the grid size, and the grid size gives the table sizes. The settings must already be
// in the state record, because the thread limit and the stream counts are used here.
int bring_up_device(mystuff_t *mystuff, int device_number)
{
  if (!check_versions(mystuff)) return 1;
  struct cudaDeviceProp deviceinfo;
  if (!select_device(mystuff, device_number, &deviceinfo)) return 1;
  if (!set_automatic_parameters(mystuff, deviceinfo)) return 1;
  if (!acquire_buffers(mystuff)) return 1;
  init_sieves(mystuff);
  return 0;
}

void teardown(mystuff_t *mystuff)
{
  // The loops here use the same counts as acquire_buffers, so num_streams and cpu_streams must not
  // change in between. The buffer pointers are not reset afterwards, so run this once per
  // bring-up.
  for (int i = 0; i < mystuff->num_streams; i++) cudaStreamDestroy(mystuff->stream[i]);
  cudaFree(mystuff->d_RES);
  cudaFreeHost(mystuff->h_RES);
  for (int i = 0; i < mystuff->num_streams + mystuff->cpu_streams; i++) cudaFreeHost(mystuff->h_ktab[i]);
  for (int i = 0; i < mystuff->num_streams; i++) cudaFree(mystuff->d_ktab1[i]);
  sieve_free();
  // The same condition as in init_sieves, so sieve_on_gpu has to keep its value for the whole run.
  if (mystuff->sieve_on_gpu) {
    cudaFree(mystuff->d_sieve_bits);
    cudaFree(mystuff->d_pinfo);
    cudaFree(mystuff->d_rowinfo);
  }
  // This table comes from set_start_values, before the bring-up. Its entries are reset to a null
  // mask and modulus 0.
  free_remainder_table(mystuff);
}
