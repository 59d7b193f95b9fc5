// The checkpoint functions the engine tests call directly.
#ifndef TORQIX_TESTS_ENGINE_SUPPORT_CHECKPOINT_H
#define TORQIX_TESTS_ENGINE_SUPPORT_CHECKPOINT_H

#if __has_include("engine/checkpoint.h")
#include "engine/checkpoint.h"
#else
// These declarations apply only where the engine header cannot be found. Their parameter types
// must match the definitions exactly, since C++ encodes them in the linked name.
void checkpoint_write(int base, unsigned int exp, int bit_min, int bit_max, int cur_class,
                      int num_factors);
int checkpoint_read(int base, unsigned int exp, int bit_min, int bit_max, int *cur_class,
                    int *num_factors);
void checkpoint_delete(int base, unsigned int exp);
#endif

#endif  // TORQIX_TESTS_ENGINE_SUPPORT_CHECKPOINT_H
