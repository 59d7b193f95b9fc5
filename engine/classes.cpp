// Class selection and kernel eligibility.
#include "engine/classes.h"

#include "engine/arith.h"
#include "engine/residue_table.h"

unsigned long long calculate_k(unsigned int exp, int bits)
{
  unsigned long long q;

  if (bits > 96 || bits < 1 || exp == 0) return 1;
  if (bits >= 66 && (unsigned long long)exp < (1ULL << (bits - 65))) return 1;
  if (bits <= 64) {
    q = ((1ULL << (bits - 1)) - 1) / exp;
  } else {
    // (2^(bits-1) - 1) / exp by two 32-bit digits: the high part
    // 2^(bits-33) - 1, then the low digit 2^32 - 1 below it
    unsigned long long c = (1ULL << (bits - 33)) - 1;
    unsigned long long q1 = c / exp;
    unsigned long long r1 = c % exp;
    q = (q1 << 32) + ((r1 << 32) + 0xFFFFFFFFULL) / exp;
  }
  return q == 0 ? 1 : q;
}

int class_needed(unsigned int exp, unsigned long long k, const remainder_entry_t *entry)
{
  if (entry != NULL && entry->modulus != 0 && entry->mask != NULL) {
    unsigned int m = entry->modulus;
    // (exp mod M) * 2 * (k mod M) needs up to 65 bits for a large modulus
    unsigned __int128 product = (unsigned __int128)(exp % m) * 2u * (k % m);
    unsigned int r = (unsigned int)((product + 1) % m);
    if ((entry->mask[r / 32] & (1u << (r % 32))) == 0) return 0;
  }
  static const unsigned int small_primes[4] = {3, 5, 7, 11};
  for (unsigned int q : small_primes) {
    if ((2ULL * (exp % q) * (k % q) + 1) % q == 0) return 0;
  }
  return 1;
}

int both_tests_possible(unsigned int modulus)
{
  if (modulus == 0) return 0;
  return lcm(modulus, CLASS_COUNT) <= 2ULL * CLASS_COUNT ? 1 : 0;
}

const remainder_entry_t *remainder_entry_for_base(const mystuff_t *mystuff, int base,
                                                  int compatible_only)
{
  int index = remainder_table_index(base);
  if (index < 0) return NULL;
  const remainder_entry_t *entry = &mystuff->remainder_table[index];
  if (entry->modulus == 0 || entry->mask == NULL) return NULL;
  if (compatible_only && !both_tests_possible(entry->modulus)) return NULL;
  return entry;
}

int count_needed_classes(unsigned int exp, unsigned long long k_first,
                         const remainder_entry_t *entry)
{
  int count = 0;
  for (unsigned long long i = 0; i < CLASS_COUNT; i++) count += class_needed(exp, k_first + i, entry);
  return count;
}

int kernel_possible(int kernel, mystuff_t *mystuff)
{
  const kernel_descriptor_t *d = kernel_descriptor(kernel);
  if (d == NULL) return 0;
  if (d->gpu_sieve) {
    if (mystuff->sieve_on_gpu == 0) return 0;
    if (mystuff->exp < mystuff->gpu_sieve_min_exp) return 0;
  }
  return mystuff->stage_bit_max <= d->width ? 1 : 0;
}

int eligible_kernels(mystuff_t *mystuff, int kernels[KERNEL_COUNT])
{
  int n = 0;
  for (int gpu_sieve = 1; gpu_sieve >= 0; gpu_sieve--) {
    for (const kernel_descriptor_t &d : kernel_table) {
      if (d.gpu_sieve == gpu_sieve && kernel_possible(d.kernel, mystuff)) kernels[n++] = d.kernel;
    }
  }
  return n;
}

int select_kernel(int kernel, mystuff_t *mystuff)
{
  if (kernel != KERNEL_AUTO) return kernel;
  int kernels[KERNEL_COUNT];
  return eligible_kernels(mystuff, kernels) > 0 ? kernels[0] : KERNEL_UNKNOWN;
}

const char *kernel_name_of(int kernel)
{
  const kernel_descriptor_t *d = kernel_descriptor(kernel);
  return d != NULL ? d->name : "UNKNOWN kernel";
}
