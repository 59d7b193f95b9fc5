// The self-test window and verdict of a case.
#include "engine/selftest_case.h"

#include <cstdio>

void selftest_window(unsigned long long k_hint, int selftest_type, int random_offset,
                     unsigned long long *k_min, unsigned long long *k_max)
{
  unsigned long long distance, align, width;
  if (selftest_type == 2) {
    distance = SELFTEST_WIDE_DISTANCE;
    align = SELFTEST_WIDE_ALIGN;
    width = SELFTEST_WIDE_WIDTH;
  } else {
    distance = SELFTEST_NARROW_DISTANCE;
    align = SELFTEST_NARROW_ALIGN;
    width = SELFTEST_NARROW_WIDTH;
  }
  unsigned long long offset = (unsigned long long)(long long)random_offset;

  // all modulo 2^64: a k_hint too small for the window wraps lo below zero,
  // and the bit level's own k_min stays
  unsigned long long lo = k_hint - offset - distance - (k_hint % align);
  if (k_hint >= lo && lo > *k_min) *k_min = lo;
  unsigned long long hi = lo + width;
  if (k_hint <= hi && (*k_max > hi || *k_min > *k_max)) *k_max = hi;
}

int selftest_verdict(mystuff_t *mystuff, unsigned long long k_hint)
{
  const unsigned int *res = mystuff->h_RES;
  unsigned int count = res != NULL ? res[0] : 0;

  if (count == 0) {
    printf("ERROR: selftest failed for %s[%d]%u\n", NUMBER_PREFIX, mystuff->base, mystuff->exp);
    printf("  no factor found\n");
    return TF_SELFTEST_NO_FACTOR;
  }

  // the expected factor 2 * k_hint * exp + 1, modulo 2^96
  unsigned __int128 f = (unsigned __int128)k_hint * 2u * mystuff->exp + 1u;
  unsigned int w0 = (unsigned int)f;
  unsigned int w1 = (unsigned int)(f >> 32);
  unsigned int w2 = (unsigned int)(f >> 64);

  unsigned int shown = count < RES_MAX_FACTORS ? count : RES_MAX_FACTORS;
  int matches = 0;
  for (unsigned int i = 0; i < shown; i++) {
    if (res[3 * i + 1] == w2 && res[3 * i + 2] == w1 && res[3 * i + 3] == w0) matches++;
  }

  if (matches == 1) {
    if (mystuff->mode == RUN_MODE_FULL_SELFTEST)
      printf("selftest for %s[%d]%u passed!\n", NUMBER_PREFIX, mystuff->base, mystuff->exp);
    return TF_SELFTEST_PASSED;
  }

  printf("ERROR: selftest failed for %s[%d]%u!\n", NUMBER_PREFIX, mystuff->base, mystuff->exp);
  printf("  expected result: %08X %08X %08X\n", w2, w1, w0);
  for (unsigned int i = 0; i < shown; i++)
    printf("  reported result: %08X %08X %08X\n", res[3 * i + 1], res[3 * i + 2], res[3 * i + 3]);
  return TF_SELFTEST_WRONG_FACTOR;
}
