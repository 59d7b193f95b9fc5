// The stage driver: one stage of an assignment, or one self-test case, class
// by class over the needed classes of its k range.
#ifndef TORQIX_TF_H
#define TORQIX_TF_H

#include "include/torqix.h"

// Runs the stage of mystuff (base, exp, bit_min to stage_bit_max) in its run
// mode.  In RUN_MODE_NORMAL it returns the number of factors found (those of
// a resumed checkpoint included); in the self-test modes it runs only the
// class selftest_class over the window around k_hint, the known factor's k,
// and returns the verdict (TF_SELFTEST_PASSED, _NO_FACTOR, _WRONG_FACTOR).
// `kernel` is a kernel id or KERNEL_AUTO.  TF_ERROR after a CUDA error or
// with an unknown kernel, TF_QUIT on a stop request and after a class whose
// lines did not all reach the results file (results_write_failed()), -1 for
// an invalid mode.  In normal work mystuff->checkpoint_class tells what the
// stage's checkpoint file holds when it returns.
int tf(mystuff_t *mystuff, int selftest_class, unsigned long long k_hint, int kernel);

#endif  // TORQIX_TF_H
