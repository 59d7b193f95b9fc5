// The settings file torqix.ini: 23 keys read once at start-up, each checked
// against its limits, and the "Runtime options" summary.
#include "io/read_config.h"

#include <cctype>
#include <climits>
#include <cstring>

namespace {

// Reads a signed decimal number the way "%d" does (leading white space and a
// sign allowed, anything after the digits ignored), but saturates at the
// ends of the 32-bit range instead of overflowing.
bool read_decimal(const char *s, int *value)
{
  while (isspace((unsigned char)*s)) s++;
  bool negative = false;
  if (*s == '+' || *s == '-') {
    negative = (*s == '-');
    s++;
  }
  if (!isdigit((unsigned char)*s)) return false;
  long long v = 0;
  for (; isdigit((unsigned char)*s); s++) {
    if (v <= (long long)INT_MAX + 1) v = v * 10 + (*s - '0');
  }
  if (negative) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  *value = (int)v;
  return true;
}

// Does the piece set key `name`: the name at its very start, then "="?
const char *key_value(const char *piece, const char *name)
{
  size_t len = strlen(name);
  if (strncmp(piece, name, len) != 0 || piece[len] != '=') return NULL;
  return piece + len + 1;
}

}  // namespace

int my_read_int(const char *inifile, const char *name, int *value)
{
  FILE *f = fopen(inifile, "r");
  if (f == NULL) return 1;
  char piece[100];
  while (fgets(piece, sizeof(piece), f) != NULL) {
    const char *v = key_value(piece, name);
    if (v != NULL && read_decimal(v, value)) {
      fclose(f);
      return 0;
    }
  }
  fclose(f);
  return 1;
}

int my_read_string(const char *inifile, const char *name, char *value, unsigned int max_len)
{
  unsigned int limit = max_len < 250 ? max_len : 250;
  if (limit == 0) return 1;
  FILE *f = fopen(inifile, "r");
  if (f == NULL) return 1;
  char piece[250];
  while (fgets(piece, sizeof(piece), f) != NULL) {
    const char *v = key_value(piece, name);
    if (v == NULL) continue;
    size_t len = strlen(v);
    if (len > 0 && v[len - 1] == '\n') len--;
    if (len > 0 && v[len - 1] == '\r') len--;
    if (len > limit - 1) len = limit - 1;
    memcpy(value, v, len);
    value[len] = '\0';
    if (len > 0) {
      fclose(f);
      return 0;
    }
  }
  fclose(f);
  return 1;
}

namespace {

// A numeric key with a range: the missing value, the bounds and the
// "Read <key>=..." warnings with the bound used.
int read_ranged(FILE *out, const char *key, int missing, int lo, int hi)
{
  int v;
  if (my_read_int(SETTINGS_FILE, key, &v) != 0) {
    fprintf(out, "WARNING: Cannot read %s from " SETTINGS_FILE ", using default value (%d)\n", key,
            missing);
    return missing;
  }
  if (v > hi) {
    fprintf(out, "WARNING: Read %s=%d from " SETTINGS_FILE ", using max value (%d)\n", key, v, hi);
    return hi;
  }
  if (v < lo) {
    fprintf(out, "WARNING: Read %s=%d from " SETTINGS_FILE ", using min value (%d)\n", key, v, lo);
    return lo;
  }
  return v;
}

// A switch: the accepted values are 0 .. max (tested unsigned); otherwise
// the default with the given warning.
int read_switch(FILE *out, const char *key, unsigned int max, int dflt, const char *missing_msg,
                const char *bad_msg)
{
  int v;
  if (my_read_int(SETTINGS_FILE, key, &v) != 0) {
    fprintf(out, "%s\n", missing_msg);
    return dflt;
  }
  if ((unsigned int)v > max) {
    fprintf(out, "%s\n", bad_msg);
    return dflt;
  }
  return v;
}

}  // namespace

int read_config(mystuff_t *mystuff)
{
  FILE *out = stdout;
  const bool show = mystuff->verbosity > 0;
  int v;

  if (show) fprintf(out, "\nRuntime options\n");

  // 1 SievePrimes
  mystuff->sieve_primes = read_ranged(out, "SievePrimes", 25000, 2000, 200000);
  if (show) fprintf(out, "  SievePrimes               %d\n", mystuff->sieve_primes);

  // 2 SievePrimesAdjust
  mystuff->sieve_primes_adjust = read_switch(
      out, "SievePrimesAdjust", 1, 1,
      "WARNING: Cannot read SievePrimesAdjust from torqix.ini, using default value (1)",
      "WARNING: SievePrimesAdjust must be 0 or 1, using default value (1)");
  if (show) fprintf(out, "  SievePrimesAdjust         %d\n", mystuff->sieve_primes_adjust);

  // 3 SievePrimesMin
  if (my_read_int(SETTINGS_FILE, "SievePrimesMin", &v) != 0) {
    fprintf(out, "WARNING: Cannot read SievePrimesMin from torqix.ini, using min value (%d)\n", 2000);
    v = 2000;
  } else if (v < 2000 || v >= 200000 || v > mystuff->sieve_primes) {
    fprintf(out, "WARNING: Read SievePrimesMin=%d from torqix.ini, using min value (%d)\n", v, 2000);
    v = 2000;
  }
  mystuff->sieve_primes_min = v;
  if (show) fprintf(out, "  SievePrimesMin            %d\n", mystuff->sieve_primes_min);

  // 4 SievePrimesMax
  if (my_read_int(SETTINGS_FILE, "SievePrimesMax", &v) != 0) {
    fprintf(out, "WARNING: Cannot read SievePrimesMax from torqix.ini, using max value (%d)\n",
            200000);
    v = 200000;
  } else if (v < 2001 || v > 200000 || v < mystuff->sieve_primes) {
    fprintf(out, "WARNING: Read SievePrimesMax=%d from torqix.ini, using max value (%d)\n", v,
            200000);
    v = 200000;
  }
  mystuff->sieve_primes_max = v;
  if (show) fprintf(out, "  SievePrimesMax            %d\n", mystuff->sieve_primes_max);

  // 5 NumStreams, 6 CPUStreams
  mystuff->num_streams = read_ranged(out, "NumStreams", 3, 1, NUM_STREAMS_MAX);
  if (show) fprintf(out, "  NumStreams                %d\n", mystuff->num_streams);
  mystuff->cpu_streams = read_ranged(out, "CPUStreams", 3, 1, CPU_STREAMS_MAX);
  if (show) fprintf(out, "  CPUStreams                %d\n", mystuff->cpu_streams);

  // 7 GridSize
  int grid_size;
  if (my_read_int(SETTINGS_FILE, "GridSize", &grid_size) != 0) {
    fprintf(out, "WARNING: Cannot read GridSize from torqix.ini, using default value (3)\n");
    grid_size = 3;
  } else if (grid_size > 3) {
    fprintf(out, "WARNING: Read GridSize=%d from torqix.ini, using max value (3)\n", grid_size);
    grid_size = 3;
  } else if (grid_size < 0) {
    fprintf(out, "WARNING: Read GridSize=%d from torqix.ini, using min value (0)\n", grid_size);
    grid_size = 0;
  }
  mystuff->threads_per_grid_limit = 131072 << grid_size;
  if (show) fprintf(out, "  GridSize                  %d\n", grid_size);

  // 8 SieveOnGPU
  if (my_read_int(SETTINGS_FILE, "SieveOnGPU", &v) != 0) {
    fprintf(out, "WARNING: Cannot read SieveOnGPU from torqix.ini, enabled by default\n");
    v = 1;
  } else if ((unsigned int)v > 1) {
    fprintf(out, "WARNING: Read SieveOnGPU=%d from torqix.ini, enabled by default\n", v);
    v = 1;
  }
  mystuff->sieve_on_gpu = v;
  if (v == 1 && mystuff->verbosity == 1) fprintf(out, "  GPU Sieving               enabled\n");

  if (mystuff->sieve_on_gpu == 1) {
    // 9 GPUSievePrimes
    mystuff->gpu_sieve_primes = read_ranged(out, "GPUSievePrimes", 82486, 0, 1075000);
    if (show) fprintf(out, "  GPUSievePrimes            %d\n", mystuff->gpu_sieve_primes);

    // 10 GPUSieveSize, in Mi bits
    int size_mi = read_ranged(out, "GPUSieveSize", 64, 4, 128);
    mystuff->gpu_sieve_size = size_mi << 20;
    if (show) fprintf(out, "  GPUSieveSize              %dMi bits\n", size_mi);

    // 11 GPUSieveProcessSize, in Ki bits
    int ps;
    if (my_read_int(SETTINGS_FILE, "GPUSieveProcessSize", &ps) != 0) {
      fprintf(out,
              "WARNING: Cannot read GPUSieveProcessSize from torqix.ini, using default value (%d)\n",
              16);
      ps = 16;
    } else {
      if (ps % 8 != 0) {
        fprintf(out, "WARNING: GPUSieveProcessSize must be a multiple of 8\n");
        ps &= ~15;
        if (ps == 0) ps = 8;
        fprintf(out, "         --> changed GPUSieveProcessSize to %d\n", ps);
      }
      if (ps > 32) {
        fprintf(out, "WARNING: Read GPUSieveProcessSize=%d from torqix.ini, using max value (%d)\n",
                ps, 32);
        ps = 32;
      } else if (ps < 8) {
        fprintf(out, "WARNING: Read GPUSieveProcessSize=%d from torqix.ini, using min value (%d)\n",
                ps, 8);
        ps = 8;
      }
      if (mystuff->gpu_sieve_size % (ps * 1024) != 0) {
        fprintf(out,
                "WARNING: GPUSieveSize must be a multiple of GPUSieveProcessSize, using default "
                "value (%d)!\n",
                16);
        ps = 16;
      }
    }
    mystuff->gpu_sieve_process_size = ps << 10;
    if (show) fprintf(out, "  GPUSieveProcessSize       %dKi bits\n", ps);
  }

  // 12 Checkpoints
  mystuff->checkpoints =
      read_switch(out, "Checkpoints", 1, 1,
                  "WARNING: Cannot read Checkpoints from torqix.ini, enabled by default",
                  "WARNING: Checkpoints must be 0 or 1, enabled by default");
  if (show)
    fprintf(out, "  Checkpoints               %s\n", mystuff->checkpoints ? "enabled" : "disabled");

  // 13 CheckpointDelay
  if (my_read_int(SETTINGS_FILE, "CheckpointDelay", &v) != 0) {
    fprintf(out, "WARNING: Cannot read CheckpointDelay from torqix.ini, set to 30s by default\n");
    v = 30;
  } else if (v > 900) {
    fprintf(out, "WARNING: Maximum value for CheckpointDelay is 900s\n");
    v = 900;
  } else if (v < 0) {
    fprintf(out, "WARNING: Minimum value for CheckpointDelay is 0s\n");
    v = 0;
  }
  mystuff->checkpoint_delay = v;
  if (show) fprintf(out, "  CheckpointDelay           %ds\n", mystuff->checkpoint_delay);

  // 14 WorkFileAddDelay
  if (my_read_int(SETTINGS_FILE, "WorkFileAddDelay", &v) != 0) {
    fprintf(out, "WARNING: Cannot read WorkFileAddDelay from torqix.ini, set to 600s by default\n");
    v = 600;
  } else if (v > 3600) {
    fprintf(out, "WARNING: Maximum value for WorkFileAddDelay is 3600s\n");
    v = 3600;
  } else if (v != 0 && v < 30) {
    fprintf(out, "WARNING: Minimum value for WorkFileAddDelay is 30s\n");
    v = 30;
  }
  mystuff->work_file_add_delay = v;
  if (show) {
    if (v == 0)
      fprintf(out, "  WorkFileAddDelay          disabled\n");
    else
      fprintf(out, "  WorkFileAddDelay          %ds\n", v);
  }

  // 15 Stages
  mystuff->stages = read_switch(out, "Stages", 1, 1,
                                "WARNING: Cannot read Stages from torqix.ini, enabled by default",
                                "WARNING: Stages must be 0 or 1, enabled by default");
  if (show) fprintf(out, "  Stages                    %s\n", mystuff->stages ? "enabled" : "disabled");

  // 16 StopAfterFactor
  mystuff->stop_after_factor =
      read_switch(out, "StopAfterFactor", 2, 1,
                  "WARNING: Cannot read StopAfterFactor from torqix.ini, set to 1 by default",
                  "WARNING: StopAfterFactor must be 0, 1 or 2, set to 1 by default");
  if (show) {
    static const char *const names[] = {"disabled", "bitlevel", "class"};
    fprintf(out, "  StopAfterFactor           %s\n", names[mystuff->stop_after_factor]);
  }

  // 17 PrintMode
  mystuff->print_mode =
      read_switch(out, "PrintMode", 1, 0,
                  "WARNING: Cannot read PrintMode from torqix.ini, set to 0 by default",
                  "WARNING: PrintMode must be 0 or 1, set to 0 by default");
  if (show)
    fprintf(out, "  PrintMode                 %s\n", mystuff->print_mode ? "compact" : "full");

  // 18 V5UserID, 19 ComputerID
  mystuff->v5_user_id[0] = '\0';
  if (my_read_string(SETTINGS_FILE, "V5UserID", mystuff->v5_user_id, 50) != 0)
    mystuff->v5_user_id[0] = '\0';
  if (show) {
    if (mystuff->v5_user_id[0] != '\0')
      fprintf(out, "  V5UserID                  %s\n", mystuff->v5_user_id);
    else
      fprintf(out, "  V5UserID                  (none)\n");
  }
  mystuff->computer_id[0] = '\0';
  if (my_read_string(SETTINGS_FILE, "ComputerID", mystuff->computer_id, 50) != 0)
    mystuff->computer_id[0] = '\0';
  if (show) {
    if (mystuff->computer_id[0] != '\0')
      fprintf(out, "  ComputerID                %s\n", mystuff->computer_id);
    else
      fprintf(out, "  ComputerID                (none)\n");
  }

  // 20 ProgressHeader, 21 ProgressFormat
  memset(mystuff->progress_header, 0, sizeof(mystuff->progress_header));
  if (my_read_string(SETTINGS_FILE, "ProgressHeader", mystuff->progress_header, 250) != 0) {
    fprintf(out, "WARNING, no ProgressHeader specified in torqix.ini, using default\n");
    memset(mystuff->progress_header, 0, sizeof(mystuff->progress_header));
    strcpy(mystuff->progress_header, DEFAULT_PROGRESS_HEADER);
  }
  if (mystuff->verbosity > 1)
    fprintf(out, "  ProgressHeader            \"%s\"\n", mystuff->progress_header);
  memset(mystuff->progress_format, 0, sizeof(mystuff->progress_format));
  if (my_read_string(SETTINGS_FILE, "ProgressFormat", mystuff->progress_format, 250) != 0) {
    fprintf(out, "WARNING, no ProgressFormat specified in torqix.ini, using default\n");
    memset(mystuff->progress_format, 0, sizeof(mystuff->progress_format));
    strcpy(mystuff->progress_format, DEFAULT_PROGRESS_FORMAT);
  }
  if (mystuff->verbosity > 1)
    fprintf(out, "  ProgressFormat            \"%s\"\n", mystuff->progress_format);

  // 22 AllowSleep, 23 TimeStampInResults
  mystuff->allow_sleep =
      read_switch(out, "AllowSleep", 1, 0,
                  "WARNING: Cannot read AllowSleep from torqix.ini, set to 0 by default",
                  "WARNING: AllowSleep must be 0 or 1, set to 0 by default");
  if (show) fprintf(out, "  AllowSleep                %s\n", mystuff->allow_sleep ? "yes" : "no");
  mystuff->timestamp_in_results =
      read_switch(out, "TimeStampInResults", 1, 0,
                  "WARNING: Cannot read TimeStampInResults from torqix.ini, set to 0 by default",
                  "WARNING: TimeStampInResults must be 0 or 1, set to 0 by default");
  if (show)
    fprintf(out, "  TimeStampInResults        %s\n", mystuff->timestamp_in_results ? "yes" : "no");

  return 0;
}
