// The banner, the compile-time options and the settings.
#include "driver/startup_report.h"

#include <cstdio>

#include "io/read_config.h"
#include "sieve/sieve.h"

void report_build_and_settings(mystuff_t *mystuff)
{
  // The pointer size gives the width of the build: 8 bytes print as 64bit.
  printf("torqix (quelstra) v%s (%dbit built)\n", VERSION_STRING, (int)(sizeof(void *) * 8));
  printf("Compiled on %s\n\n", __DATE__);

  if (mystuff->verbosity >= 1) {
    printf("Compiletime options\n");
    printf("  THREADS_PER_BLOCK         %d\n", THREADS_PER_BLOCK);
    printf("  SIEVE_SIZE_LIMIT          %dkiB\n", SIEVE_SIZE_LIMIT);
    printf("  SIEVE_SIZE                %dbits\n", SIEVE_SIZE);
    printf("  SIEVE_SPLIT               %d\n", SIEVE_SPLIT);
    printf("  MORE_CLASSES              enabled\n");
  }

  // Comes last so that the runtime options follow the compile-time ones. The verbosity tested
  // above is therefore the one left by the command line.
  read_config(mystuff);
}
