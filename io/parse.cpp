// The work file and the add file: line grammar, assignment check, reading the
// next assignment, removing or rewriting a finished one, add-file merge.
#include "io/parse.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "io/output.h"
#include "io/safe_write.h"

// ---------------------------------------------------------------- parser

namespace {

bool comment_start(const char *p)
{
  return (p[0] == '/' && p[1] == '/') || (p[0] == '\\' && p[1] == '\\');
}

// Converts an unsigned column: PARSE_OK, PARSE_INVALID_FORMAT (no digits) or
// PARSE_INVALID_DATA (out of range).
int convert_unsigned(const char *p, char **end, unsigned long limit, unsigned long *value)
{
  errno = 0;
  unsigned long v = strtoul(p, end, 10);
  if (*end == p) return PARSE_INVALID_FORMAT;
  if (errno == ERANGE || v > limit) return PARSE_INVALID_DATA;
  *value = v;
  return PARSE_OK;
}

}  // namespace

const char *parse_reason(int parse_result)
{
  switch (parse_result) {
    case PARSE_LINE_TOO_LONG:
      return "line is too long";
    case PARSE_MISSING_FACTOR_PREFIX:
      return "doesn't begin with Factor=";
    case PARSE_MISSING_BASE_COLUMN:
      return "column doesn't begin with Base=";
    case PARSE_INVALID_FORMAT:
      return "invalid format";
    case PARSE_INVALID_DATA:
      return "invalid data";
    default:
      return NULL;
  }
}

int parse_worktodo_line(FILE *f, assignment_t *assignment, char *line_copy, char **rest_of_line)
{
  char line[WORKTODO_LINE_MAX + 1];
  int n = 0;
  while (n < WORKTODO_LINE_MAX) {
    int c = getc(f);
    if (c == EOF) break;
    line[n++] = (char)c;
    if (c == '\n') break;
  }
  if (n == 0) return PARSE_END_OF_FILE;
  line[n] = '\0';

  if (line_copy != NULL) {
    memcpy(line_copy, line, (size_t)n + 1);
    *rest_of_line = line_copy;
  }

  int result = PARSE_OK;
  if (n == WORKTODO_LINE_MAX && line[n - 1] != '\n' && !feof(f)) {
    // The rest of an over-long line is dropped through its newline, so no
    // part of it can be taken for a line of its own.
    int c;
    do {
      c = getc(f);
    } while (c != EOF && c != '\n');
    result = PARSE_LINE_TOO_LONG;
  }

  const char *p = line;
  while (isspace((unsigned char)*p)) p++;
  if (*p == '\0') return PARSE_BLANK_LINE;
  if (comment_start(p)) return PARSE_COMMENT_LINE;
  if (strncasecmp(p, "Factor=", 7) != 0) return PARSE_MISSING_FACTOR_PREFIX;
  p += 7;
  while (isspace((unsigned char)*p)) p++;
  const char *cols = p;

  int commas = 0;
  for (const char *q = cols; *q != '\0' && !comment_start(q); q++)
    if (*q == ',') commas++;

  int base = 10;
  const char *base_col = NULL;
  assignment->assignment_id[0] = '\0';
  if (commas == 2) {
    // exponent, bit_min, bit_max
  } else if (commas == 3) {
    if (strncasecmp(cols, "Base=", 5) == 0) {
      base_col = cols;
    } else {
      const char *comma = strchr(cols, ',');
      size_t len = (size_t)(comma - cols);
      memcpy(assignment->assignment_id, cols, len);
      assignment->assignment_id[len] = '\0';
      p = comma + 1;
    }
  } else if (commas == 4) {
    const char *comma = strchr(cols, ',');
    size_t len = (size_t)(comma - cols);
    memcpy(assignment->assignment_id, cols, len);
    assignment->assignment_id[len] = '\0';
    if (strncasecmp(comma + 1, "Base=", 5) != 0) return PARSE_MISSING_BASE_COLUMN;
    base_col = comma + 1;
  } else {
    return PARSE_INVALID_FORMAT;
  }

  if (base_col != NULL) {
    const char *digits = base_col + 5;
    char *end;
    errno = 0;
    long v = strtol(digits, &end, 10);
    if (end == digits) return PARSE_INVALID_FORMAT;
    if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return PARSE_INVALID_DATA;
    base = (int)v;
    p = strchr(end, ',') + 1;
  }

  // exponent
  while (isspace((unsigned char)*p)) p++;
  if (*p == 'R') p++;
  char *end;
  unsigned long exp, bit_min, bit_max;
  int r = convert_unsigned(p, &end, 4294967295UL, &exp);
  if (r != PARSE_OK) return r;
  p = strchr(end, ',') + 1;

  r = convert_unsigned(p, &end, 255UL, &bit_min);
  if (r != PARSE_OK) return r;
  p = strchr(end, ',') + 1;

  r = convert_unsigned(p, &end, 255UL, &bit_max);
  if (r != PARSE_OK) return r;
  if (bit_min >= bit_max) return PARSE_INVALID_DATA;

  const char *rest = end;
  const char *text = rest;
  while (isspace((unsigned char)*text)) text++;
  if (*text != '\0') {
    size_t len = strcspn(text, "\n");
    memcpy(assignment->trailing_text, text, len);
    assignment->trailing_text[len] = '\0';
  }
  if (line_copy != NULL) *rest_of_line = line_copy + (rest - line);

  assignment->base = base;
  assignment->exp = (unsigned int)exp;
  assignment->bit_min = (int)bit_min;
  assignment->bit_max = (int)bit_max;
  return result;
}

// ------------------------------------------------------------ validation

int isprime(unsigned int n)
{
  if (n < 2) return 0;
  if (n == 2 || n == 3) return 1;
  if (n % 2 == 0 || n % 3 == 0) return 0;
  for (unsigned int d = 5; d <= 65535 && d * d <= n; d += 2)
    if (n % d == 0) return 0;
  return 1;
}

int valid_assignment(int base, unsigned int exp, int bit_min, int bit_max, int verbosity)
{
  const char *why = NULL;
  char buf[80];
  if ((unsigned int)base + 1U <= 2U) {
    why = "WARNING: only |bases| >= 2 are supported!";
  } else if (exp < 50000) {
    snprintf(buf, sizeof(buf), "WARNING: exponents < %d are not supported!", 50000);
    why = buf;
  } else if (!isprime(exp)) {
    why = "WARNING: exponent is not prime!";
  } else if (bit_min < 1) {
    why = "WARNING: bit_min < 1 doesn't make sense!";
  } else if (bit_min > 94) {
    why = "WARNING: bit_min > 94 is not supported!";
  } else if (bit_min >= bit_max) {
    why = "WARNING: bit_min >= bit_max doesn't make sense!";
  } else if (bit_max > 95) {
    why = "WARNING: bit_max > 95 is not supported!";
  } else if ((double)(bit_max - 1) - log((double)exp) / 0.6931471805599453 > (double)63.9f) {
    why = "WARNING: k_max > 2^63.9 is not supported!";
  }
  if (why == NULL) return 1;
  if (verbosity > 0) {
    FILE *out = io_console();
    fprintf(out, "%s\n", why);
    fprintf(out, "         Ignoring TF %s[%d]%u from 2^%d to 2^%d!\n", NUMBER_PREFIX, base, exp,
            bit_min, bit_max);
  }
  return 0;
}

// ------------------------------------------------------ reading the queue

int get_next_assignment(char *workfile, int *base, unsigned int *exp, int *bit_min, int *bit_max,
                        char *assignment_id, int verbosity)
{
  FILE *out = io_console();
  FILE *f = fopen(workfile, "r");
  if (f == NULL) {
    fprintf(out, "Can't open workfile %s\n", workfile);
    return WORKFILE_CANT_OPEN;
  }
  unsigned int line = 0;
  for (;;) {
    assignment_t a;
    int r = parse_worktodo_line(f, &a, NULL, NULL);
    line++;
    if (r == PARSE_END_OF_FILE) break;
    if (r == PARSE_BLANK_LINE || r == PARSE_COMMENT_LINE) continue;
    const char *reason;
    if (r == PARSE_OK) {
      if (valid_assignment(a.base, a.exp, a.bit_min, a.bit_max, verbosity)) {
        fclose(f);
        *base = a.base;
        *exp = a.exp;
        *bit_min = a.bit_min;
        *bit_max = a.bit_max;
        if (assignment_id != NULL) memcpy(assignment_id, a.assignment_id, sizeof(a.assignment_id));
        return WORKFILE_OK;
      }
      reason = "invalid data";
    } else {
      reason = parse_reason(r);
    }
    if (verbosity > 0)
      fprintf(out, "WARNING: ignoring line %u in \"%s\"! Reason: %s\n", line, workfile,
              reason != NULL ? reason : "invalid format");
  }
  fclose(f);
  return WORKFILE_NO_VALID_ASSIGNMENT;
}

// ------------------------------------------------------ rewriting the queue

namespace {

// Reads the whole file; false when it cannot be opened or read completely.
bool read_whole_file(const char *name, std::string *data, mode_t *mode)
{
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    return false;
  }
  *mode = st.st_mode;
  data->clear();
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    if (n == 0) break;
    data->append(buf, (size_t)n);
  }
  close(fd);
  return true;
}

// One line of the work file as the parser saw it.
struct line_info {
  size_t start, end;  // byte range of the whole line, its line end included
  size_t rest;        // PARSE_OK: where the text behind bit_max begins
  int code;
  assignment_t a;
};

// Lines the reader warns about: never dropped along with a finished line,
// so a mistyped assignment stays in the queue for the user to mend.
bool malformed(int code)
{
  return code >= PARSE_LINE_TOO_LONG && code <= PARSE_INVALID_DATA;
}

void split_lines(std::string &data, std::vector<line_info> *lines)
{
  lines->clear();
  if (data.empty()) return;
  FILE *f = fmemopen(&data[0], data.size(), "r");
  if (f == NULL) return;
  for (;;) {
    line_info li;
    char copy[WORKTODO_LINE_MAX + 1];
    char *rest = copy;
    li.start = (size_t)ftell(f);
    li.code = parse_worktodo_line(f, &li.a, copy, &rest);
    if (li.code == PARSE_END_OF_FILE) break;
    li.end = (size_t)ftell(f);
    li.rest = li.start + (size_t)(rest - copy);
    lines->push_back(li);
  }
  fclose(f);
}

}  // namespace

int clear_assignment(char *workfile, int base, unsigned int exp, int bit_min, int bit_max,
                     int bit_min_new)
{
  std::string data;
  mode_t mode = 0644;
  if (!read_whole_file(workfile, &data, &mode)) return WORKFILE_CANT_OPEN_WORKFILE;

  int fd = io_create_temp(WORKTODO_TEMPFILE, mode, true);
  if (fd < 0) return WORKFILE_CANT_OPEN_TEMPFILE;

  std::vector<line_info> lines;
  split_lines(data, &lines);

  const bool rewrite = bit_min < bit_min_new && bit_min_new < bit_max;
  size_t match = lines.size();
  size_t candidate = 0;  // 1-based number of the first line that goes with the match; 0: none
  for (size_t i = 0; i < lines.size(); i++) {
    const line_info &li = lines[i];
    const size_t number = i + 1;
    if (li.code == PARSE_OK && li.a.base == base && li.a.exp == exp && li.a.bit_min == bit_min &&
        li.a.bit_max == bit_max) {
      match = i;
      break;
    }
    if (li.code == PARSE_OK || malformed(li.code))
      candidate = number + 1;
    else if (li.code == PARSE_BLANK_LINE && candidate == 0)
      candidate = number + 1;
  }
  if (match == lines.size()) {
    close(fd);
    unlink(WORKTODO_TEMPFILE);
    return WORKFILE_ASSIGNMENT_NOT_FOUND;
  }
  const size_t drop_from = rewrite ? (size_t)-1 : (candidate != 0 ? candidate : match + 1);

  std::string out;
  out.reserve(data.size() + 32);
  for (size_t i = 0; i < lines.size(); i++) {
    const line_info &li = lines[i];
    if (i < match) {
      if (li.code == PARSE_OK || malformed(li.code) || i + 1 < drop_from)
        out.append(data, li.start, li.end - li.start);
    } else if (i == match) {
      if (!rewrite) continue;
      out += "Factor=";
      if (li.a.assignment_id[0] != '\0') {
        out += li.a.assignment_id;
        out += ",";
      }
      char numbers[64];
      snprintf(numbers, sizeof(numbers), "base=%d,%u,%u,%u", base, exp, (unsigned int)bit_min_new,
               (unsigned int)bit_max);
      out += numbers;
      out.append(data, li.rest, li.end - li.rest);
    } else {
      out.append(data, li.start, li.end - li.start);
    }
  }

  switch (io_commit_temp(fd, WORKTODO_TEMPFILE, workfile, out.data(), out.size())) {
    case IO_COMMIT_OK:
      return WORKFILE_OK;
    case IO_COMMIT_WRITE_FAILED:
      return WORKFILE_WRITE_ERROR;
    default:
      return WORKFILE_CANT_RENAME;
  }
}

// ---------------------------------------------------------- add-file merge

namespace {

void add_file_warning(const char *what, const char *name)
{
  FILE *out = io_console();
  fprintf(out, "WARNING: process_add_file() could not %s \"%s\"\n", what, name);
  fprintf(out, "         Disabled worktodo.add feature until restart of torqix!\n");
}

}  // namespace

int process_add_file(char *workfile, char *addfile, int *addfile_status, int verbosity)
{
  FILE *out = io_console();
  if (verbosity > 1) fprintf(out, "checking for \"%s\"... ", addfile);
  FILE *add = fopen(addfile, "rb");
  if (add == NULL) {
    if (verbosity > 1) fprintf(out, "not found\n");
    *addfile_status = 0;
    return WORKFILE_OK;
  }
  if (verbosity > 1) fprintf(out, "found!\n");
  (*addfile_status)++;
  if (*addfile_status == 1) {
    if (verbosity > 1) fprintf(out, "  -> will wait until next check of \"%s\"\n", addfile);
    fclose(add);
    return WORKFILE_OK;
  }
  if (verbosity > 1) fprintf(out, "  -> adding \"%s\" to \"%s\" now\n", addfile, workfile);
  *addfile_status = 0;

  int fd = open(workfile, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  struct stat st;
  if (fd >= 0 && fstat(fd, &st) != 0) {
    close(fd);
    fd = -1;
  }
  if (fd < 0) {
    fclose(add);
    add_file_warning("open", workfile);
    return WORKFILE_CANT_OPEN_WORKFILE;
  }
  const off_t old_size = st.st_size;

  // A work file whose last line lacks its newline gets one before the first
  // added byte, so the two lines stay apart.
  bool need_newline = false;
  if (old_size > 0) {
    char last = '\n';
    if (pread(fd, &last, 1, old_size - 1) == 1 && last != '\n') need_newline = true;
  }

  int result = WORKFILE_OK;
  bool wrote = false;
  char buf[512];
  for (;;) {
    size_t n = fread(buf, 1, sizeof(buf), add);
    if (n == 0) {
      if (ferror(add)) result = WORKFILE_READ_ERROR;
      break;
    }
    if (need_newline) {
      wrote = true;
      if (io_write_all(fd, "\n", 1, workfile) != 0) {
        result = WORKFILE_WRITE_ERROR;
        break;
      }
      need_newline = false;
    }
    wrote = true;
    if (io_write_all(fd, buf, n, workfile) != 0) {
      result = WORKFILE_WRITE_ERROR;
      break;
    }
  }
  fclose(add);

  if (result == WORKFILE_OK && wrote && io_fsync(fd, workfile) != 0) result = WORKFILE_WRITE_ERROR;
  if (result != WORKFILE_OK) {
    // undo a partial append: the work file goes back to what it was
    if (wrote) (void)ftruncate(fd, old_size);
    close(fd);
  } else if (io_close(fd, workfile) != 0) {
    result = WORKFILE_WRITE_ERROR;
    if (wrote) (void)truncate(workfile, old_size);
  }

  if (result == WORKFILE_WRITE_ERROR) {
    add_file_warning("write to", workfile);
    return result;
  }
  if (result == WORKFILE_READ_ERROR) {
    add_file_warning("read from", addfile);
    return result;
  }
  if (remove(addfile) != 0) {
    add_file_warning("delete", addfile);
    return WORKFILE_CANT_RENAME;
  }
  return WORKFILE_OK;
}
