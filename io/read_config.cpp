// The settings file torqix.ini: 23 keys read once at start-up, each checked
// against its limits, and the "Runtime options" summary.  The keys are one
// table, in the order they are read; one loop reads them, applies each key's
// rule and prints its warnings and its line of the summary.
#include "io/read_config.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "io/safe_write.h"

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

// Opens the settings file for reading.  A FIFO, a directory or another file
// that is no regular file counts as a missing settings file: it is never
// waited for (a plain fopen of a FIFO blocks until a writer comes).
FILE *open_settings(const char *inifile)
{
  int fd = io_open_regular(inifile, O_RDONLY, 0, NULL);
  if (fd < 0) return NULL;
  FILE *f = fdopen(fd, "r");
  if (f == NULL) close(fd);
  return f;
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
  FILE *f = open_settings(inifile);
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
  FILE *f = open_settings(inifile);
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

// How the value of a key is checked.  A rule prints its warnings and hands
// back the value to keep.
enum key_rule {
  RULE_RANGE,         // a number clamped to lo .. hi
  RULE_CHOICE,        // one of 0 .. hi (tested unsigned), else the missing value
  RULE_SECONDS,       // a delay clamped to lo .. hi; 0 is always taken
  RULE_SIEVE_MIN,     // lo .. hi and not above SievePrimes, else the missing value
  RULE_SIEVE_MAX,     // lo .. hi and not below SievePrimes, else the missing value
  RULE_PROCESS_SIZE,  // RULE_RANGE after a rounding, then a divisor of GPUSieveSize
  RULE_TEXT           // a text of at most hi - 1 characters
};

// How a key's line of the summary reads.
enum summary_form {
  SUMMARY_NUMBER,       // the number and its unit, or the number's name where it has one
  SUMMARY_TEXT,         // the text, "(none)" when empty
  SUMMARY_QUOTED,       // the text in quotes, only above verbosity 1
  SUMMARY_GPU_SIEVING,  // "GPU Sieving" and the name, only at verbosity 1
};

// Where a text goes in the record.
struct text_field {
  char *text;
  size_t size;
};

struct config_key {
  const char *name;
  key_rule rule;
  int mystuff_t::*number;           // where a number goes
  text_field (*text)(mystuff_t *);  // where a text goes
  int missing;                      // the number taken for a missing key
  const char *text_default;         // the text taken for a missing key
  int lo, hi;                       // the bounds of the rule
  const char *missing_warning;      // RULE_CHOICE, RULE_TEXT: the line for a missing key
  const char *bad_warning;          // RULE_CHOICE: the line for another number (a format of it)
  int (*stored)(int);               // the record's form of the number; null: the number itself
  bool gpu_sieve_only;              // read only when SieveOnGPU is 1
  summary_form summary;
  const char *const *names;  // names of the numbers 0 .. name_count - 1 (a null name: no line)
  int name_count;
  const char *unit;
};

constexpr config_key number_key(const char *name, key_rule rule, int mystuff_t::*number, int missing,
                                int lo, int hi, const char *unit = "", int (*stored)(int) = NULL)
{
  return config_key{name, rule, number, NULL, missing, NULL, lo, hi, NULL, NULL, stored, false,
                    SUMMARY_NUMBER, NULL, 0, unit};
}

template <int N>
constexpr config_key choice_key(const char *name, int mystuff_t::*number, int missing,
                                const char *const (&names)[N], const char *missing_warning,
                                const char *bad_warning)
{
  config_key k = number_key(name, RULE_CHOICE, number, missing, 0, N - 1);
  k.missing_warning = missing_warning;
  k.bad_warning = bad_warning;
  k.names = names;
  k.name_count = N;
  return k;
}

constexpr config_key text_key(const char *name, text_field (*text)(mystuff_t *), unsigned int max_len,
                              const char *text_default, const char *missing_warning,
                              summary_form summary)
{
  config_key k = number_key(name, RULE_TEXT, NULL, 0, 0, (int)max_len);
  k.text = text;
  k.text_default = text_default;
  k.missing_warning = missing_warning;
  k.summary = summary;
  return k;
}

template <int N>
constexpr config_key with_names(config_key k, const char *const (&names)[N])
{
  k.names = names;
  k.name_count = N;
  return k;
}

constexpr config_key gpu_sieve_only(config_key k)
{
  k.gpu_sieve_only = true;
  return k;
}

constexpr config_key summed_up_as(config_key k, summary_form summary)
{
  k.summary = summary;
  return k;
}

// GridSize 0 .. 3 stands for grids of 2^17 .. 2^20 threads.
int grid_threads(int grid_size) { return 131072 << grid_size; }
int mi_bits(int v) { return v << 20; }
int ki_bits(int v) { return v << 10; }

#define TEXT_FIELD(f) [](mystuff_t *m) { return text_field{m->f, sizeof(m->f)}; }

// the range of SievePrimes; its adjustment needs room between its limits
const int SIEVE_PRIMES_LO = 2000;
const int SIEVE_PRIMES_HI = 200000;

const char *const NUMBERS_0_1[] = {"0", "1"};
const char *const ON_OFF[] = {"disabled", "enabled"};
const char *const YES_NO[] = {"no", "yes"};
const char *const GPU_SIEVING[] = {NULL, "enabled"};
const char *const STOP_AFTER_FACTOR_NAMES[] = {"disabled", "bitlevel", "class"};
const char *const PRINT_MODE_NAMES[] = {"full", "compact"};
const char *const DELAY_OFF[] = {"disabled"};

const config_key config_keys[] = {
    number_key("SievePrimes", RULE_RANGE, &mystuff_t::sieve_primes, 25000, SIEVE_PRIMES_LO,
               SIEVE_PRIMES_HI),
    choice_key("SievePrimesAdjust", &mystuff_t::sieve_primes_adjust, 1, NUMBERS_0_1,
               "WARNING: Cannot read SievePrimesAdjust from torqix.ini, using default value (1)\n",
               "WARNING: SievePrimesAdjust must be 0 or 1, using default value (1)\n"),
    number_key("SievePrimesMin", RULE_SIEVE_MIN, &mystuff_t::sieve_primes_min, SIEVE_PRIMES_LO,
               SIEVE_PRIMES_LO, SIEVE_PRIMES_HI - 1),
    number_key("SievePrimesMax", RULE_SIEVE_MAX, &mystuff_t::sieve_primes_max, SIEVE_PRIMES_HI,
               SIEVE_PRIMES_LO + 1, SIEVE_PRIMES_HI),
    number_key("NumStreams", RULE_RANGE, &mystuff_t::num_streams, 3, 1, NUM_STREAMS_MAX),
    number_key("CPUStreams", RULE_RANGE, &mystuff_t::cpu_streams, 3, 1, CPU_STREAMS_MAX),
    number_key("GridSize", RULE_RANGE, &mystuff_t::threads_per_grid_limit, 3, 0, 3, "",
               grid_threads),
    summed_up_as(choice_key("SieveOnGPU", &mystuff_t::sieve_on_gpu, 1, GPU_SIEVING,
                            "WARNING: Cannot read SieveOnGPU from torqix.ini, enabled by default\n",
                            "WARNING: Read SieveOnGPU=%d from torqix.ini, enabled by default\n"),
                 SUMMARY_GPU_SIEVING),
    gpu_sieve_only(
        number_key("GPUSievePrimes", RULE_RANGE, &mystuff_t::gpu_sieve_primes, 82486, 0, 1075000)),
    gpu_sieve_only(number_key("GPUSieveSize", RULE_RANGE, &mystuff_t::gpu_sieve_size, 64, 4, 128,
                              "Mi bits", mi_bits)),
    gpu_sieve_only(number_key("GPUSieveProcessSize", RULE_PROCESS_SIZE,
                              &mystuff_t::gpu_sieve_process_size, 16, 8, 32, "Ki bits", ki_bits)),
    choice_key("Checkpoints", &mystuff_t::checkpoints, 1, ON_OFF,
               "WARNING: Cannot read Checkpoints from torqix.ini, enabled by default\n",
               "WARNING: Checkpoints must be 0 or 1, enabled by default\n"),
    number_key("CheckpointDelay", RULE_SECONDS, &mystuff_t::checkpoint_delay, 30, 0, 900, "s"),
    with_names(number_key("WorkFileAddDelay", RULE_SECONDS, &mystuff_t::work_file_add_delay, 600, 30,
                          3600, "s"),
               DELAY_OFF),
    choice_key("Stages", &mystuff_t::stages, 1, ON_OFF,
               "WARNING: Cannot read Stages from torqix.ini, enabled by default\n",
               "WARNING: Stages must be 0 or 1, enabled by default\n"),
    choice_key("StopAfterFactor", &mystuff_t::stop_after_factor, 1, STOP_AFTER_FACTOR_NAMES,
               "WARNING: Cannot read StopAfterFactor from torqix.ini, set to 1 by default\n",
               "WARNING: StopAfterFactor must be 0, 1 or 2, set to 1 by default\n"),
    choice_key("PrintMode", &mystuff_t::print_mode, 0, PRINT_MODE_NAMES,
               "WARNING: Cannot read PrintMode from torqix.ini, set to 0 by default\n",
               "WARNING: PrintMode must be 0 or 1, set to 0 by default\n"),
    text_key("V5UserID", TEXT_FIELD(v5_user_id), 50, "", NULL, SUMMARY_TEXT),
    text_key("ComputerID", TEXT_FIELD(computer_id), 50, "", NULL, SUMMARY_TEXT),
    text_key("ProgressHeader", TEXT_FIELD(progress_header), 250, DEFAULT_PROGRESS_HEADER,
             "WARNING, no ProgressHeader specified in torqix.ini, using default\n", SUMMARY_QUOTED),
    text_key("ProgressFormat", TEXT_FIELD(progress_format), 250, DEFAULT_PROGRESS_FORMAT,
             "WARNING, no ProgressFormat specified in torqix.ini, using default\n", SUMMARY_QUOTED),
    choice_key("AllowSleep", &mystuff_t::allow_sleep, 0, YES_NO,
               "WARNING: Cannot read AllowSleep from torqix.ini, set to 0 by default\n",
               "WARNING: AllowSleep must be 0 or 1, set to 0 by default\n"),
    choice_key("TimeStampInResults", &mystuff_t::timestamp_in_results, 0, YES_NO,
               "WARNING: Cannot read TimeStampInResults from torqix.ini, set to 0 by default\n",
               "WARNING: TimeStampInResults must be 0 or 1, set to 0 by default\n"),
};

// RULE_RANGE and RULE_PROCESS_SIZE: the warning and the value of a missing
// key, and the clamp of a number read.
int missing_number(const config_key &k)
{
  printf("WARNING: Cannot read %s from " SETTINGS_FILE ", using default value (%d)\n", k.name,
         k.missing);
  return k.missing;
}

int clamped(const config_key &k, int v)
{
  if (v > k.hi) {
    printf("WARNING: Read %s=%d from " SETTINGS_FILE ", using max value (%d)\n", k.name, v, k.hi);
    return k.hi;
  }
  if (v < k.lo) {
    printf("WARNING: Read %s=%d from " SETTINGS_FILE ", using min value (%d)\n", k.name, v, k.lo);
    return k.lo;
  }
  return v;
}

// GPUSieveProcessSize v, read from the file: a v that is not a multiple of 8
// is rounded down to a multiple of 16 (8 where that leaves 0) and clamped;
// one that does not divide GPUSieveSize takes the missing value.
int process_size(const config_key &k, int v, const mystuff_t *mystuff)
{
  if (v % 8 != 0) {
    printf("WARNING: %s must be a multiple of 8\n", k.name);
    v &= ~15;
    if (v == 0) v = 8;
    printf("         --> changed %s to %d\n", k.name, v);
  }
  v = clamped(k, v);
  if (mystuff->gpu_sieve_size % (v * 1024) != 0) {
    printf("WARNING: GPUSieveSize must be a multiple of %s, using default value (%d)!\n", k.name,
           k.missing);
    v = k.missing;
  }
  return v;
}

// The value to keep of a number read (found) or missing, by the key's rule,
// with the rule's warnings.
int checked_number(const config_key &k, bool found, int v, const mystuff_t *mystuff)
{
  switch (k.rule) {
    case RULE_RANGE:
      return found ? clamped(k, v) : missing_number(k);
    case RULE_PROCESS_SIZE:
      return found ? process_size(k, v, mystuff) : missing_number(k);
    case RULE_CHOICE:
      if (!found) {
        fputs(k.missing_warning, stdout);
        return k.missing;
      }
      if ((unsigned int)v > (unsigned int)k.hi) {
        printf(k.bad_warning, v);
        return k.missing;
      }
      return v;
    case RULE_SECONDS:
      if (!found) {
        printf("WARNING: Cannot read %s from " SETTINGS_FILE ", set to %ds by default\n", k.name,
               k.missing);
        return k.missing;
      }
      if (v > k.hi) {
        printf("WARNING: Maximum value for %s is %ds\n", k.name, k.hi);
        return k.hi;
      }
      if (v != 0 && v < k.lo) {
        printf("WARNING: Minimum value for %s is %ds\n", k.name, k.lo);
        return k.lo;
      }
      return v;
    case RULE_SIEVE_MIN:
    case RULE_SIEVE_MAX: {
      // a limit of the adjustment, beyond which SievePrimes must not lie;
      // an unusable one is replaced by the outer bound, the missing value
      const bool lower = k.rule == RULE_SIEVE_MIN;
      const char *side = lower ? "min" : "max";
      if (!found) {
        printf("WARNING: Cannot read %s from " SETTINGS_FILE ", using %s value (%d)\n", k.name, side,
               k.missing);
        return k.missing;
      }
      if (v < k.lo || v > k.hi || (lower ? v > mystuff->sieve_primes : v < mystuff->sieve_primes)) {
        printf("WARNING: Read %s=%d from " SETTINGS_FILE ", using %s value (%d)\n", k.name, v, side,
               k.missing);
        return k.missing;
      }
      return v;
    }
    case RULE_TEXT:
      break;
  }
  return v;
}

// A text key: the text of the file, or the default with the key's warning.
void read_text(const config_key &k, mystuff_t *mystuff)
{
  const text_field f = k.text(mystuff);
  memset(f.text, 0, f.size);
  if (my_read_string(SETTINGS_FILE, k.name, f.text, (unsigned int)k.hi) == 0) return;
  if (k.missing_warning != NULL) fputs(k.missing_warning, stdout);
  memset(f.text, 0, f.size);
  strcpy(f.text, k.text_default);
}

// The key's line of the summary, for the number v or the key's text.
void summary_line(const config_key &k, int v, mystuff_t *mystuff)
{
  const int verbosity = mystuff->verbosity;
  const char *label = k.name;
  const char *name = k.names != NULL && v >= 0 && v < k.name_count ? k.names[v] : NULL;
  switch (k.summary) {
    case SUMMARY_GPU_SIEVING:
      if (verbosity != 1 || name == NULL) return;
      label = "GPU Sieving";
      break;
    case SUMMARY_QUOTED:
      if (verbosity <= 1) return;
      break;
    default:
      if (verbosity <= 0) return;
      break;
  }
  printf("  %-26s", label);
  if (k.rule == RULE_TEXT) {
    const char *text = k.text(mystuff).text;
    if (k.summary == SUMMARY_QUOTED)
      printf("\"%s\"\n", text);
    else
      printf("%s\n", text[0] != '\0' ? text : "(none)");
  } else if (name != NULL) {
    printf("%s\n", name);
  } else {
    printf("%d%s\n", v, k.unit);
  }
}

}  // namespace

int read_config(mystuff_t *mystuff)
{
  if (mystuff->verbosity > 0) printf("\nRuntime options\n");
  for (const config_key &k : config_keys) {
    if (k.gpu_sieve_only && mystuff->sieve_on_gpu != 1) continue;
    if (k.rule == RULE_TEXT) {
      read_text(k, mystuff);
      summary_line(k, 0, mystuff);
      continue;
    }
    int v = 0;
    const bool found = my_read_int(SETTINGS_FILE, k.name, &v) == 0;
    v = checked_number(k, found, v, mystuff);
    mystuff->*k.number = k.stored != NULL ? k.stored(v) : v;
    summary_line(k, v, mystuff);
  }
  return 0;
}
