// The progress line of a finished class, built from the ProgressFormat
// template, with the ProgressHeader above it every 20 lines (full print
// mode) or once per stage (compact print mode).  The line is assembled in a
// buffer on the stack and leaves in pieces of a little over 200 characters,
// so a template of any length comes out whole.
#include "io/status_line.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Characters pending before they are written out in one piece.
const size_t STATUS_FLUSH_AT = 200;
// Lines between two headers in full print mode.
const int HEADER_EVERY = 20;
// Characters of the template that count.
const int FORMAT_SCANNED = 250;

// The line under way and the facts of the class that several directives
// share.
struct status_line {
  // 200 pending characters, the longest single piece (an ID of 49 characters,
  // or a formatted figure), the line end and the terminating zero
  char text[STATUS_FLUSH_AT + 64];
  size_t len;
  bool gpu_sieve;                 // the class ran on the GPU-sieve path
  unsigned long long candidates;  // the candidates of the class
  bool have_time;                 // now holds the local time of the line
  struct tm now;
};

void flush(status_line *l)
{
  if (l->len > 0) fwrite(l->text, 1, l->len, stdout);
  l->len = 0;
}

// Appends n bytes of s; pieces longer than the room left go out in parts.
void append(status_line *l, const char *s, size_t n)
{
  while (n > 0) {
    size_t room = sizeof(l->text) - 1 - l->len;
    size_t take = n < room ? n : room;
    memcpy(l->text + l->len, s, take);
    l->len += take;
    s += take;
    n -= take;
    if (n > 0) flush(l);
  }
}

void append_text(status_line *l, const char *s)
{
  append(l, s, strlen(s));
}

// A figure of the line; the figures are short, 64 bytes hold any of them.
__attribute__((format(printf, 2, 3))) void append_figure(status_line *l, const char *format, ...)
{
  char figure[64];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(figure, sizeof(figure), format, args);
  va_end(args);
  if (n > 0) append_text(l, figure);
}

// The header before the first line of a stage and, in full print mode,
// before every 20th line after it.
void print_header_when_due(mystuff_t *mystuff)
{
  if (mystuff->status_header_countdown == 0) {
    fwrite(mystuff->progress_header, 1,
           strnlen(mystuff->progress_header, sizeof(mystuff->progress_header)), stdout);
    fputs("\n", stdout);
    mystuff->status_header_countdown = HEADER_EVERY;
  }
  if (mystuff->print_mode == PRINT_MODE_FULL) mystuff->status_header_countdown--;
}

// "%t": the class's time in seconds, with fewer decimals as it grows.
void append_class_time(status_line *l, const mystuff_t *mystuff)
{
  const double seconds = (double)mystuff->class_ms / 1000.0;
  if (mystuff->class_ms <= 99999ULL)
    append_figure(l, "%6.3f", seconds);
  else if (mystuff->class_ms <= 999999ULL)
    append_figure(l, "%6.2f", seconds);
  else if (mystuff->class_ms <= 9999999ULL)
    append_figure(l, "%6.1f", seconds);
  else
    append_figure(l, "%6.0f", seconds);
}

// "%e": the time to the end of the stage at the pace of this class; 500 ms
// more make the truncated seconds the nearest ones.
void append_eta(status_line *l, const mystuff_t *mystuff)
{
  if (mystuff->mode == RUN_MODE_FULL_SELFTEST || mystuff->class_ms <= 25) {
    append_text(l, "  n.a.");
    return;
  }
  unsigned long long left =
      (unsigned long long)(long long)(mystuff->classes_needed - mystuff->classes_done);
  unsigned long long eta_ms = mystuff->class_ms * left + 500ULL;
  if (eta_ms < 3600000ULL)
    append_figure(l, "%2llum%02llus", eta_ms / 60000ULL, (eta_ms / 1000ULL) % 60ULL);
  else if (eta_ms < 86400000ULL)
    append_figure(l, "%2lluh%02llum", eta_ms / 3600000ULL, (eta_ms / 60000ULL) % 60ULL);
  else
    append_figure(l, "%2llud%02lluh", eta_ms / 86400000ULL, (eta_ms / 3600000ULL) % 24ULL);
}

// "%r": millions of candidates per second; one decimal from 1000 up, the
// threshold being 999.99 in single precision.
void append_rate(status_line *l, const mystuff_t *mystuff)
{
  const double rate = (double)l->candidates / ((double)mystuff->class_ms * 1000.0);
  if (rate <= (double)999.99f)
    append_figure(l, "%6.2f", rate);
  else
    append_figure(l, "%6.1f", rate);
}

// "%d" and "%T": the local time, read once per line so both show the same
// instant.
void append_clock(status_line *l, char letter)
{
  if (!l->have_time) {
    time_t now = time(NULL);
    if (localtime_r(&now, &l->now) == NULL) memset(&l->now, 0, sizeof(l->now));
    l->have_time = true;
  }
  char text[64];
  size_t n = strftime(text, sizeof(text), letter == 'd' ? "%b %d" : "%H:%M", &l->now);
  append(l, text, n);
}

// The text of the directive "%<letter>"; false for a letter without one.
bool append_directive(status_line *l, char letter, const mystuff_t *mystuff)
{
  switch (letter) {
    case 'C':
      append_figure(l, "%4d", mystuff->current_class);
      break;
    case 'c':
      append_figure(l, "%3d", mystuff->classes_done);
      break;
    case 'p':
      append_figure(l, "%5.1f",
                    (double)(mystuff->classes_done * 100) / (double)mystuff->classes_needed);
      break;
    case 'g':
      if (mystuff->mode == RUN_MODE_NORMAL)
        append_figure(l, "%7.2f",
                      86400000.0 * mystuff->ghz_days /
                          ((double)mystuff->class_ms * (double)mystuff->classes_needed));
      else
        append_text(l, "   n.a.");
      break;
    case 't':
      append_class_time(l, mystuff);
      break;
    case 'e':
      append_eta(l, mystuff);
      break;
    case 'n':
      if (l->candidates < 1000000000ULL)
        append_figure(l, "%6.2fM", (double)l->candidates / 1000000.0);
      else
        append_figure(l, "%6.2fG", (double)l->candidates / 1000000000.0);
      break;
    case 'r':
      append_rate(l, mystuff);
      break;
    case 's':
      append_figure(l, "%7d", l->gpu_sieve ? mystuff->gpu_sieve_primes - 1 : mystuff->sieve_primes);
      break;
    case 'w':
      append_text(l, "(n.a.)");
      break;
    case 'W':
      if (mystuff->wait_percent >= 0.0f)
        append_figure(l, "%6.2f", (double)mystuff->wait_percent);
      else
        append_text(l, "  n.a.");
      break;
    case 'd':
    case 'T':
      append_clock(l, letter);
      break;
    case 'U':
      append(l, mystuff->v5_user_id, strnlen(mystuff->v5_user_id, sizeof(mystuff->v5_user_id)));
      break;
    case 'H':
      append(l, mystuff->computer_id, strnlen(mystuff->computer_id, sizeof(mystuff->computer_id)));
      break;
    case 'B':
      append_figure(l, "%-11d", mystuff->base);
      break;
    case 'M':
      append_figure(l, "%-10u", mystuff->exp);
      break;
    case 'l':
      append_figure(l, "%2d", mystuff->bit_min);
      break;
    case 'u':
      append_figure(l, "%2d", mystuff->stage_bit_max);
      break;
    case '%':
      append(l, "%", 1);
      break;
    default:
      return false;
  }
  return true;
}

// A carriage return in compact print mode lets the next line overwrite
// this one; in the full self-test the stage's end closes the line instead.
const char *line_end(const mystuff_t *mystuff)
{
  if (mystuff->mode == RUN_MODE_NORMAL)
    return mystuff->print_mode == PRINT_MODE_COMPACT ? "\r" : "\n";
  return mystuff->print_mode == PRINT_MODE_COMPACT ? "" : "\n";
}

}  // namespace

void print_status_line(mystuff_t *mystuff)
{
  if (mystuff->mode == RUN_MODE_SIMPLE_SELFTEST) return;
  print_header_when_due(mystuff);

  status_line l;
  l.len = 0;
  // the GPU-sieve path marks its classes by their waiting share
  l.gpu_sieve = (mystuff->wait_percent == WAIT_GPU_SIEVE);
  l.candidates = (unsigned long long)(long long)mystuff->launch_count *
                 (unsigned long long)(long long)(l.gpu_sieve ? mystuff->gpu_sieve_process_size
                                                             : mystuff->threads_per_grid);
  l.have_time = false;
  memset(&l.now, 0, sizeof(l.now));

  const char *format = mystuff->progress_format;
  const int size = (int)sizeof(mystuff->progress_format);
  for (int i = 0; i < FORMAT_SCANNED && i < size && format[i] != '\0'; i++) {
    if (format[i] != '%') {
      append(&l, format + i, 1);
    } else if (i + 1 >= size || format[i + 1] == '\0') {
      // a lone "%" at the end of the template stands for itself
      append(&l, "%", 1);
      break;
    } else {
      i++;
      if (!append_directive(&l, format[i], mystuff)) append(&l, format + i - 1, 2);
    }
    if (l.len > STATUS_FLUSH_AT) flush(&l);
  }

  append_text(&l, line_end(mystuff));
  flush(&l);
}
