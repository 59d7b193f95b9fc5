// The device: its bring-up at start (version checks, device selection and
// report, automatic parameters, streams and buffers, sieves) and the
// teardown at the end of the run.
#ifndef TORQIX_DRIVER_DEVICE_H
#define TORQIX_DRIVER_DEVICE_H

#include "include/torqix.h"

// Prints "  cudaGetLastError() returned <code>: <text>" when the runtime
// holds an error (and clears it); nothing otherwise.
void print_last_CUDA_error(void);

// Brings up device `device_number` for the run and reports it: the CUDA
// version info and its checks, the device info, the automatic parameters,
// then the streams, the k tables, the result buffers and the sieves.
// Returns 0, or the exit status 1 after an error message; what was acquired
// before the error is left for the end of the process.
int bring_up_device(mystuff_t *mystuff, int device_number);

// Releases what the start acquired: the streams and buffers, the sieves and
// the residue table.
void teardown(mystuff_t *mystuff);

#endif  // TORQIX_DRIVER_DEVICE_H
