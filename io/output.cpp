// Console and results-file output: progress line, result and factor lines,
// time stamps, usage text, decimal printing and the GHz-days credit.
#include "io/output.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "io/safe_write.h"

// ------------------------------------------------------------ usage text

void print_help(char *string)
{
  FILE *out = stdout;
  fprintf(out, "Usage: %s [options]\n", string);
  fputs("  -h                     display this help and exit\n", out);
  fputs("  -d <device number>     specify the device number used by this program\n", out);
  fprintf(out,
          "  -tf <base> <exp> <min> <max>  trial factor %s(<base>)<exp> from 2^<min> to 2^<max> and "
          "exit\n",
          NUMBER_PREFIX);
  fputs("                         instead of parsing the worktodo file\n", out);
  fputs("  -st                    run builtin selftest and exit\n", out);
  fputs("  -st2                   same as -st but extended range for k_min/m_max\n", out);
  fputs("  -v <number>            set verbosity (min = 0, default = 1, more = 2, max/debug = 3)\n",
        out);
  fputs("\n", out);
  fputs("options for debuging purposes\n", out);
  fputs("  --timertest            run test of timer functions and exit\n", out);
  fputs("  --sleeptest            run test of sleep functions and exit\n", out);
}

// ---------------------------------------------------------- progress line

namespace {

// Characters pending before they are written out in one piece.
const size_t STATUS_FLUSH_AT = 200;

struct status_buffer {
  // 200 pending characters, the longest single piece (an ID of 49 characters,
  // or a formatted figure), the line end and the terminating zero
  char text[STATUS_FLUSH_AT + 64];
  size_t len;
  FILE *out;
};

void status_flush(status_buffer *b)
{
  if (b->len > 0) fwrite(b->text, 1, b->len, b->out);
  b->len = 0;
}

// Appends n bytes of s; pieces longer than the room left go out in parts.
void status_append(status_buffer *b, const char *s, size_t n)
{
  while (n > 0) {
    size_t room = sizeof(b->text) - 1 - b->len;
    size_t take = n < room ? n : room;
    memcpy(b->text + b->len, s, take);
    b->len += take;
    s += take;
    n -= take;
    if (n > 0) status_flush(b);
  }
}

void status_append_str(status_buffer *b, const char *s)
{
  status_append(b, s, strlen(s));
}

// The figure texts are short; a 64-byte scratch buffer holds any of them.
#define STATUS_FIGURE(b, ...)                                 \
  do {                                                        \
    char figure_[64];                                         \
    int n_ = snprintf(figure_, sizeof(figure_), __VA_ARGS__); \
    if (n_ > 0) status_append(b, figure_, strlen(figure_));   \
  } while (0)

void append_eta(status_buffer *b, const mystuff_t *mystuff)
{
  if (mystuff->mode == RUN_MODE_FULL_SELFTEST || mystuff->class_ms <= 25) {
    status_append_str(b, "  n.a.");
    return;
  }
  unsigned long long left =
      (unsigned long long)(long long)(mystuff->classes_needed - mystuff->classes_done);
  unsigned long long eta_ms = mystuff->class_ms * left + 500ULL;
  if (eta_ms < 3600000ULL)
    STATUS_FIGURE(b, "%2llum%02llus", eta_ms / 60000ULL, (eta_ms / 1000ULL) % 60ULL);
  else if (eta_ms < 86400000ULL)
    STATUS_FIGURE(b, "%2lluh%02llum", eta_ms / 3600000ULL, (eta_ms / 60000ULL) % 60ULL);
  else
    STATUS_FIGURE(b, "%2llud%02lluh", eta_ms / 86400000ULL, (eta_ms / 3600000ULL) % 24ULL);
}

}  // namespace

void print_status_line(mystuff_t *mystuff)
{
  if (mystuff->mode == RUN_MODE_SIMPLE_SELFTEST) return;

  FILE *out = stdout;
  if (mystuff->status_header_countdown == 0) {
    fwrite(mystuff->progress_header, 1,
           strnlen(mystuff->progress_header, sizeof(mystuff->progress_header)), out);
    fputs("\n", out);
    mystuff->status_header_countdown = 20;
  }
  if (mystuff->print_mode == PRINT_MODE_FULL) mystuff->status_header_countdown--;

  const bool gpu_sieve = (mystuff->wait_percent == WAIT_GPU_SIEVE);
  const unsigned long long candidates =
      (unsigned long long)(long long)mystuff->launch_count *
      (unsigned long long)(long long)(gpu_sieve ? mystuff->gpu_sieve_process_size
                                                : mystuff->threads_per_grid);
  const double class_ms = (double)mystuff->class_ms;

  status_buffer b;
  b.len = 0;
  b.out = out;

  bool have_time = false;
  struct tm now_tm;
  memset(&now_tm, 0, sizeof(now_tm));

  const char *fmt = mystuff->progress_format;
  const int fmt_size = (int)sizeof(mystuff->progress_format);
  for (int i = 0; i < 250 && i < fmt_size && fmt[i] != '\0'; i++) {
    if (fmt[i] != '%') {
      status_append(&b, fmt + i, 1);
    } else if (i + 1 >= fmt_size || fmt[i + 1] == '\0') {
      // a lone "%" at the end of the template stands for itself
      status_append(&b, "%", 1);
      break;
    } else {
      i++;
      switch (fmt[i]) {
        case 'C':
          STATUS_FIGURE(&b, "%4d", mystuff->current_class);
          break;
        case 'c':
          STATUS_FIGURE(&b, "%3d", mystuff->classes_done);
          break;
        case 'p':
          STATUS_FIGURE(&b, "%5.1f",
                        (double)(mystuff->classes_done * 100) / (double)mystuff->classes_needed);
          break;
        case 'g':
          if (mystuff->mode == RUN_MODE_NORMAL)
            STATUS_FIGURE(&b, "%7.2f",
                          86400000.0 * mystuff->ghz_days /
                              (class_ms * (double)mystuff->classes_needed));
          else
            status_append_str(&b, "   n.a.");
          break;
        case 't':
          if (mystuff->class_ms <= 99999ULL)
            STATUS_FIGURE(&b, "%6.3f", class_ms / 1000.0);
          else if (mystuff->class_ms <= 999999ULL)
            STATUS_FIGURE(&b, "%6.2f", class_ms / 1000.0);
          else if (mystuff->class_ms <= 9999999ULL)
            STATUS_FIGURE(&b, "%6.1f", class_ms / 1000.0);
          else
            STATUS_FIGURE(&b, "%6.0f", class_ms / 1000.0);
          break;
        case 'e':
          append_eta(&b, mystuff);
          break;
        case 'n':
          if (candidates < 1000000000ULL)
            STATUS_FIGURE(&b, "%6.2fM", (double)candidates / 1000000.0);
          else
            STATUS_FIGURE(&b, "%6.2fG", (double)candidates / 1000000000.0);
          break;
        case 'r': {
          double rate = (double)candidates / (class_ms * 1000.0);
          if (rate <= (double)999.99f)
            STATUS_FIGURE(&b, "%6.2f", rate);
          else
            STATUS_FIGURE(&b, "%6.1f", rate);
          break;
        }
        case 's':
          STATUS_FIGURE(&b, "%7d", gpu_sieve ? mystuff->gpu_sieve_primes - 1 : mystuff->sieve_primes);
          break;
        case 'w':
          status_append_str(&b, "(n.a.)");
          break;
        case 'W':
          if (mystuff->wait_percent >= 0.0f)
            STATUS_FIGURE(&b, "%6.2f", (double)mystuff->wait_percent);
          else
            status_append_str(&b, "  n.a.");
          break;
        case 'd':
        case 'T': {
          if (!have_time) {
            time_t now = time(NULL);
            if (localtime_r(&now, &now_tm) == NULL) memset(&now_tm, 0, sizeof(now_tm));
            have_time = true;
          }
          char tbuf[64];
          size_t n = strftime(tbuf, sizeof(tbuf), fmt[i] == 'd' ? "%b %d" : "%H:%M", &now_tm);
          status_append(&b, tbuf, n);
          break;
        }
        case 'U':
          status_append(&b, mystuff->v5_user_id,
                        strnlen(mystuff->v5_user_id, sizeof(mystuff->v5_user_id)));
          break;
        case 'H':
          status_append(&b, mystuff->computer_id,
                        strnlen(mystuff->computer_id, sizeof(mystuff->computer_id)));
          break;
        case 'B':
          STATUS_FIGURE(&b, "%-11d", mystuff->base);
          break;
        case 'M':
          STATUS_FIGURE(&b, "%-10u", mystuff->exp);
          break;
        case 'l':
          STATUS_FIGURE(&b, "%2d", mystuff->bit_min);
          break;
        case 'u':
          STATUS_FIGURE(&b, "%2d", mystuff->stage_bit_max);
          break;
        case '%':
          status_append(&b, "%", 1);
          break;
        default:
          status_append(&b, fmt + i - 1, 2);
          break;
      }
    }
    if (b.len > STATUS_FLUSH_AT) status_flush(&b);
  }

  if (mystuff->mode == RUN_MODE_NORMAL)
    status_append_str(&b, mystuff->print_mode == PRINT_MODE_COMPACT ? "\r" : "\n");
  else if (mystuff->print_mode != PRINT_MODE_COMPACT)
    status_append_str(&b, "\n");
  status_flush(&b);
}

// ------------------------------------------------ result and factor lines

namespace {

int results_failed = 0;

// "UID: <V5UserID>/<ComputerID>, " when both are set, else empty.
void user_prefix(const mystuff_t *mystuff, char *buf, size_t size)
{
  buf[0] = '\0';
  if (mystuff->v5_user_id[0] != '\0' && mystuff->computer_id[0] != '\0')
    snprintf(buf, size, "UID: %.*s/%.*s, ", (int)sizeof(mystuff->v5_user_id) - 1,
             mystuff->v5_user_id, (int)sizeof(mystuff->computer_id) - 1, mystuff->computer_id);
}

// Appends text to the results file: an optional time-stamp line, then the
// line itself.  The file is opened, written, flushed to the disk and closed
// within the call; any failure is reported and remembered.
void append_results(const mystuff_t *mystuff, bool timestamp, const char *line)
{
  const char *name = mystuff->resultfile;
  bool ok = false;
  // never through a link, and a FIFO there must not block the run
  int fd = io_open_own(name, O_WRONLY | O_APPEND | O_CREAT, 0666, NULL);
  FILE *f = fd >= 0 ? fdopen(fd, "a") : NULL;
  if (fd >= 0 && f == NULL) (void)close(fd);
  if (f != NULL) {
    ok = true;
    if (timestamp) print_timestamp(f);
    if (fputs(line, f) == EOF) ok = false;
    if (fflush(f) != 0 || ferror(f)) ok = false;
    if (ok && io_fsync(fileno(f), name) != 0) ok = false;
    if (fclose(f) != 0) ok = false;
  }
  if (!ok) {
    results_failed = 1;
    printf("WARNING: could not write to the results file \"%s\"!\n", name);
  }
}

}  // namespace

int results_write_failed(void)
{
  return results_failed;
}

int results_write_failed_take(void)
{
  int failed = results_failed;
  results_failed = 0;
  return failed;
}

void print_timestamp(FILE *f)
{
  time_t now = time(NULL);
  char text[32];
  const char *c = ctime_r(&now, text);
  if (c == NULL) {
    fprintf(f, "[]\n");
    return;
  }
  text[24] = '\0';  // drop ctime's newline
  fprintf(f, "[%s]\n", text);
}

void print_result_line(mystuff_t *mystuff, int factorsfound)
{
  if (mystuff->mode == RUN_MODE_SIMPLE_SELFTEST) return;

  char prefix[128];
  user_prefix(mystuff, prefix, sizeof(prefix));

  char text[200];
  if (factorsfound == 0) {
    snprintf(text, sizeof(text), "no factor for %s[%d]%u from 2^%d to 2^%d [torqix %s %s]",
             NUMBER_PREFIX, mystuff->base, mystuff->exp, mystuff->bit_min, mystuff->stage_bit_max,
             VERSION_STRING, mystuff->kernel_name);
  } else {
    const bool partial =
        mystuff->mode == RUN_MODE_NORMAL && mystuff->classes_done < mystuff->classes_needed;
    snprintf(text, sizeof(text), "found %d factor%s for %s[%d]%u from 2^%2d to 2^%2d %s[torqix %s %s]",
             factorsfound, factorsfound > 1 ? "s" : "", NUMBER_PREFIX, mystuff->base, mystuff->exp,
             mystuff->bit_min, mystuff->stage_bit_max, partial ? "(partially tested) " : "",
             VERSION_STRING, mystuff->kernel_name);
  }

  printf("%s\n", text);

  if (mystuff->mode == RUN_MODE_NORMAL) {
    char line[sizeof(prefix) + sizeof(text) + 2];
    snprintf(line, sizeof(line), "%s%s\n", prefix, text);
    append_results(mystuff, mystuff->timestamp_in_results == 1, line);
  }
}

void print_factor(mystuff_t *mystuff, int factor_index, char *factor_decimal)
{
  if (mystuff->mode == RUN_MODE_SIMPLE_SELFTEST) return;

  char prefix[128];
  user_prefix(mystuff, prefix, sizeof(prefix));
  const bool timestamp = mystuff->timestamp_in_results == 1 && factor_index == 0;
  FILE *out = stdout;
  char line[512];

  if (factor_index < RES_MAX_FACTORS) {
    const char *factor = factor_decimal != NULL ? factor_decimal : "";
    if (mystuff->print_mode == PRINT_MODE_COMPACT && factor_index == 0) fputs("\n", out);
    fprintf(out, "%s[%d]%u has a factor: %s\n", NUMBER_PREFIX, mystuff->base, mystuff->exp, factor);
    if (mystuff->mode != RUN_MODE_NORMAL) return;
    const bool flag = mystuff->stop_after_factor == STOP_AFTER_FACTOR_CLASS &&
                      mystuff->classes_done < mystuff->classes_needed;
    snprintf(line, sizeof(line), "%s%s[%d]%u has a factor: %s [TF:%d:%d%s:torqix %s %s]\n", prefix,
             NUMBER_PREFIX, mystuff->base, mystuff->exp, factor, mystuff->bit_min,
             mystuff->stage_bit_max, flag ? "*" : "", VERSION_STRING, mystuff->kernel_name);
  } else {
    fprintf(out, "%s[%d]%u: %d additional factors not shown\n", NUMBER_PREFIX, mystuff->base,
            mystuff->exp, factor_index - RES_MAX_FACTORS);
    if (mystuff->mode != RUN_MODE_NORMAL) return;
    snprintf(line, sizeof(line), "%s%s[%d]%u: %d additional factors not shown\n", prefix,
             NUMBER_PREFIX, mystuff->base, mystuff->exp, factor_index - RES_MAX_FACTORS);
  }
  append_results(mystuff, timestamp, line);
}

// ------------------------------------------------------ decimal printing

void print_dez192(char *buf, int192 a)
{
  unsigned int w[6] = {a.w0, a.w1, a.w2, a.w3, a.w4, a.w5};
  if ((w[0] | w[1] | w[2] | w[3] | w[4] | w[5]) == 0) {
    buf[0] = '0';
    buf[1] = '\0';
    return;
  }
  char digits[58];
  int n = 0;
  bool nonzero = true;
  while (nonzero && n < 58) {
    unsigned long long rem = 0;
    nonzero = false;
    for (int i = 5; i >= 0; i--) {
      unsigned long long cur = (rem << 32) | w[i];
      w[i] = (unsigned int)(cur / 10ULL);
      rem = cur % 10ULL;
      if (w[i] != 0) nonzero = true;
    }
    digits[n++] = (char)('0' + rem);
  }
  for (int i = 0; i < n; i++) buf[i] = digits[n - 1 - i];
  buf[n] = '\0';
}

void print_dez96(int96 a, char *buf)
{
  int192 wide;
  wide.w0 = a.w0;
  wide.w1 = a.w1;
  wide.w2 = a.w2;
  wide.w3 = 0;
  wide.w4 = 0;
  wide.w5 = 0;
  print_dez192(buf, wide);
}

// ------------------------------------------------------- GHz-days credit

double vantorel_ghzdays(unsigned int exp, int bit_min, int bit_max)
{
  double sum = 0.0;
  for (int b = bit_min + 1; b <= bit_max; b++) {
    double cost;
    if (b <= 62)
      cost = 0.01116;
    else if (b <= 64)
      cost = 0.017832;
    else
      cost = 0.016968;
    sum = pow(2.0, (double)(b - 48)) * cost + sum;
  }
  return (1680.0 / (double)exp) * sum;
}
