// Weak stand-ins for functions of other parts of the program that are not in
// the library yet; each goes once the real one is there.
#include "include/torqix.h"

#define TQ_WEAK __attribute__((weak))

TQ_WEAK int tf_class_64(unsigned long long, unsigned long long, mystuff_t *) { return 0; }
TQ_WEAK int tf_class_75(unsigned long long, unsigned long long, mystuff_t *) { return 0; }
TQ_WEAK int tf_class_95(unsigned long long, unsigned long long, mystuff_t *) { return 0; }

