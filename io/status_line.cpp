// The progress line of a finished class, built from the ProgressFormat
// template, with the ProgressHeader above it every 20 lines (full print
// mode) or once per stage (compact print mode).
#include "io/status_line.h"

#include <cstdio>
#include <cstring>
#include <ctime>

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
