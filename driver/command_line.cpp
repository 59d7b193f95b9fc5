// The command line: the number parsers of the option values and the option
// loop.
#include "driver/command_line.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/timer.h"
#include "io/output.h"
#include "io/parse.h"
#include "io/usage.h"

namespace {

// The text, past leading white space, starts with a minus sign.
bool has_minus_sign(const char *text)
{
  while (isspace((unsigned char)*text)) text++;
  return *text == '-';
}

// Decimal value for strtol-converted options: at least one digit (the
// conversion reads an empty text, or a lone sign, as 0), nothing may follow
// the number, no range error, and the result lies in [lo, hi].
bool parse_signed(const char *text, long lo, long hi, long *value)
{
  char *end;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (end == text || *end != '\0') return false;
  if (errno != 0) return false;
  if (v < lo || v > hi) return false;
  *value = v;
  return true;
}

// strtoul-converted value, with at least one digit.  strtoul takes a minus sign and negates modulo
// 2^64, so "-18446744073709551614" would read as 2: a negative text whose
// magnitude is beyond the signed 64-bit range is refused here, and with
// `allow_negative` false every negative text (but "-0") is.
bool parse_unsigned(const char *text, bool allow_negative, unsigned long *value)
{
  char *end;
  errno = 0;
  unsigned long v = strtoul(text, &end, 10);
  if (end == text || *end != '\0') return false;  // no digits, or more than a number
  if (errno != 0) return false;
  if (has_minus_sign(text) && v != 0) {
    if (!allow_negative) return false;
    if ((long)v > 0) return false;  // the magnitude wrapped past 2^63
  }
  *value = v;
  return true;
}

// <base> of "-tf": the 64-bit result read as a signed number in int range.
bool parse_tf_base(const char *text, int *base)
{
  unsigned long v;
  if (!parse_unsigned(text, true, &v)) return false;
  long s = (long)v;
  if (s < INT_MIN || s > INT_MAX) return false;
  *base = (int)s;
  return true;
}

bool parse_tf_exp(const char *text, unsigned int *exp)
{
  unsigned long v;
  if (!parse_unsigned(text, false, &v)) return false;
  if (v > 0xFFFFFFFFul) return false;
  *exp = (unsigned int)v;
  return true;
}

bool parse_int(const char *text, int *value)
{
  long v;
  if (!parse_signed(text, INT_MIN, INT_MAX, &v)) return false;
  *value = (int)v;
  return true;
}

// The value of "-d" and "-v": as parse_int, but the empty text is 0 (device
// 0, verbosity 0), as these options have always read it; only the "-tf"
// values, where a 0 leads to a misleading verdict, need digits.
bool parse_option_int(const char *text, int *value)
{
  if (*text == '\0') {
    *value = 0;
    return true;
  }
  return parse_int(text, value);
}

// "-tf <base> <exp> <min> <max>" at argv[i]; the assignment is checked at the
// verbosity in force when the option is met.  Returns COMMAND_LINE_GO_ON or
// the exit status 1.
int read_tf_option(int argc, char **argv, int i, const mystuff_t *mystuff, command_line_t *cl)
{
  if (i + 4 >= argc) {
    printf("ERROR: missing parameters for option \"-tf\"\n");
    return 1;
  }
  if (!parse_tf_base(argv[i + 1], &cl->tf_base)) {
    printf("ERROR: can't parse parameter <base> for option \"-tf\"\n");
    return 1;
  }
  if (!parse_tf_exp(argv[i + 2], &cl->tf_exp)) {
    printf("ERROR: can't parse parameter <exp> for option \"-tf\"\n");
    return 1;
  }
  if (!parse_int(argv[i + 3], &cl->tf_bit_min)) {
    printf("ERROR: can't parse parameter <min> for option \"-tf\"\n");
    return 1;
  }
  if (!parse_int(argv[i + 4], &cl->tf_bit_max)) {
    printf("ERROR: can't parse parameter <max> for option \"-tf\"\n");
    return 1;
  }
  if (!valid_assignment(cl->tf_base, cl->tf_exp, cl->tf_bit_min, cl->tf_bit_max, mystuff->verbosity)) return 1;
  cl->use_work_file = 0;
  return COMMAND_LINE_GO_ON;
}

// "-v <number>" at argv[i], clamped to 0 .. 3 with a warning.  Returns
// COMMAND_LINE_GO_ON or the exit status 1.
int read_verbosity_option(int argc, char **argv, int i, mystuff_t *mystuff)
{
  if (i + 1 >= argc) {
    printf("ERROR: no verbosity level specified for option \"-v\"\n");
    return 1;
  }
  int v;
  if (!parse_option_int(argv[i + 1], &v)) {
    printf("ERROR: can't parse verbosity level for option \"-v\"\n");
    return 1;
  }
  if (v > 3) {
    printf("WARNING: maximum verbosity level is 3\n");
    v = 3;
  }
  if (v < 0) {
    printf("WARNING: minumum verbosity level is 0\n");
    v = 0;
  }
  mystuff->verbosity = v;
  return COMMAND_LINE_GO_ON;
}

}  // namespace

int read_command_line(int argc, char **argv, mystuff_t *mystuff, command_line_t *cl)
{
  int i = 1;
  while (i < argc) {
    if (!strcmp(argv[i], "-h")) {
      print_help(argv[0]);
      return 0;
    } else if (!strcmp(argv[i], "-d")) {
      if (i + 1 >= argc) {
        printf("ERROR: no device number specified for option \"-d\"\n");
        return 1;
      }
      if (!parse_option_int(argv[i + 1], &cl->device_number)) {
        printf("ERROR: can't parse <device number> for option \"-d\"\n");
        return 1;
      }
      i += 2;
    } else if (!strcmp(argv[i], "-tf")) {
      int status = read_tf_option(argc, argv, i, mystuff, cl);
      if (status != COMMAND_LINE_GO_ON) return status;
      i += 5;
    } else if (!strcmp(argv[i], "-st")) {
      mystuff->mode = RUN_MODE_FULL_SELFTEST;
      mystuff->selftest_type = 1;
      i++;
    } else if (!strcmp(argv[i], "-st2")) {
      mystuff->mode = RUN_MODE_FULL_SELFTEST;
      mystuff->selftest_type = 2;
      i++;
    } else if (!strcmp(argv[i], "--timertest")) {
      timertest();
      return 0;
    } else if (!strcmp(argv[i], "--sleeptest")) {
      sleeptest();
      return 0;
    } else if (!strcmp(argv[i], "-v")) {
      int status = read_verbosity_option(argc, argv, i, mystuff);
      if (status != COMMAND_LINE_GO_ON) return status;
      i += 2;
    } else {
      i++;  // not an option: ignored
    }
  }
  return COMMAND_LINE_GO_ON;
}
