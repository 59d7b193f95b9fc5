// The stage driver's seam to the launchers and the CPU sieve.
#include "engine/tf_seam.h"

#include <cstddef>

#include "sieve/sieve.h"

// One shared table of overrides, read afresh at each call, so a changed entry counts from the next
// lookup and a null one falls through to the default.
tf_seam_t tf_seam = {};

void tf_seam_reset(void)
{
  tf_seam = tf_seam_t{};
}

tf_class_launcher_t tf_seam_launcher(const kernel_descriptor_t *d)
{
  // d->kernel must lie within 0 to KERNEL_COUNT.
  tf_class_launcher_t own = tf_seam.launcher[d->kernel];
  return own != NULL ? own : d->launcher;
}

void tf_seam_sieve_init_class(unsigned int exp, unsigned long long k_start, int sieve_limit)
{
  if (tf_seam.sieve_init_class != NULL)
    tf_seam.sieve_init_class(exp, k_start, sieve_limit);
  else
    sieve_init_class(exp, k_start, sieve_limit);
}
