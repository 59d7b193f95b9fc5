// The result and factor lines of the console and the results file, and the
// time-stamp line of the results file.  In normal work each line is appended
// to the results file, which is opened and closed within the call.
#include "io/output.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "io/folder_lock.h"
#include "io/safe_write.h"

namespace {

int results_failed = 0;

// The lines that reached no file since the flag was last taken: the failed
// one and those that followed it to the console alone.
std::vector<std::string> unwritten;

// Where this process's last line in a results file that it cannot read
// ended: that file, and its size just behind the line.  torqix cannot read
// how such a file ends, so a line starts on a line of its own unless the
// file still ends where this process's last whole line did: a part that a
// failed write left there (of this process, of another instance sharing the
// file, of an earlier run) is never continued, at the cost of an empty line
// where another writer's whole line ends the file.
struct written_end {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t end = 0;
};
written_end own_end;

// "UID: <V5UserID>/<ComputerID>, " when both are set, else empty.
void user_prefix(const mystuff_t *mystuff, char *buf, size_t size)
{
  buf[0] = '\0';
  if (mystuff->v5_user_id[0] != '\0' && mystuff->computer_id[0] != '\0')
    snprintf(buf, size, "UID: %.*s/%.*s, ", (int)sizeof(mystuff->v5_user_id) - 1,
             mystuff->v5_user_id, (int)sizeof(mystuff->computer_id) - 1, mystuff->computer_id);
}

// "[<ctime text>]\n" of the current local time.
std::string timestamp_line(void)
{
  time_t now = time(NULL);
  char text[32];
  if (ctime_r(&now, text) == NULL) return "[]\n";
  text[24] = '\0';  // drop ctime's newline
  return std::string("[") + text + "]\n";
}

// Takes back what a failed append put at the end of the results file: the
// bytes from `begin`, where the append began, when the file still ends with
// them and nothing else.  Bytes of any other writer stay where they are, and
// so does a part of this line that another program's bytes already follow
// (the next line then starts on a line of its own, below).  The check and
// the cut are two steps: the lock keeps every torqix instance out of the
// moment between them, but not a program that appends without it.  A file
// that torqix may only write (no read access) cannot be checked, so nothing
// is cut there: the part stays, and the next line starts on a line of its
// own (`own_end`).
void take_back(int fd, bool readable, off_t begin, const std::string &text)
{
  struct stat now;
  if (fstat(fd, &now) != 0 || now.st_size <= begin) return;
  if (!readable) return;
  if (now.st_size - begin > (off_t)text.size()) return;
  const size_t stored = (size_t)(now.st_size - begin);
  std::string tail(stored, '\0');
  if (pread(fd, &tail[0], stored, begin) != (ssize_t)stored || text.compare(0, stored, tail) != 0)
    return;
  (void)ftruncate(fd, begin);
}

// The system's reason for a failed step, for the warning.
std::string reason_of(int err)
{
  // append_results refuses one of torqix's own files with EPERM
  if (err == EPERM) return "a file of torqix's own (a lock, temporary or checkpoint file), which it rewrites";
  return io_reason(err);
}

// Is the results file, through any links, one of torqix's own files?  Its
// lock files are emptied at the next start and its temporary files
// removed, so lines appended there would be lost without a word.
bool own_file(const char *name)
{
  std::string target;
  if (!io_link_target(name, &target)) return false;
  const size_t slash = target.find_last_of('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  const auto ends_with = [&](const char *tail) {
    const size_t n = strlen(tail);
    return base.size() >= n && base.compare(base.size() - n, n, tail) == 0;
  };
  static const char own_prefix[] = "__worktodo__.";
  return base == FOLDER_LOCK_FILE || base.compare(0, sizeof(own_prefix) - 1, own_prefix) == 0 ||
         (base.compare(0, strlen(NUMBER_PREFIX) + 1, std::string(NUMBER_PREFIX) + "_") == 0 &&
          (ends_with(".ckp") || ends_with(".ckp.tmp")));
}

// Opens the results file for appending (through a link, which the user may
// have made into a shared or synced folder; a dangling one creates its
// target) and takes its lock, with read access where the file gives it
// (*readable: to see how its last line ends, and what a cut-back takes).
// A FIFO or a directory there never blocks.  A file system without locks
// goes on without one, and so does a lock that this process holds itself
// (a results file that is its queue under another name).  A file replaced at its name while torqix waited for
// its lock (another program saving it by rename) is opened again, so that
// no line goes into a file that no name leads to.  The descriptor, or -1
// with errno set.
int open_locked(const char *name, bool *readable)
{
  for (int tries = 0;; tries++) {
    *readable = true;
    int fd = io_open_regular(name, O_RDWR | O_APPEND | O_CREAT, 0666, NULL);
    if (fd < 0 && errno == EACCES) {
      *readable = false;
      fd = io_open_regular(name, O_WRONLY | O_APPEND | O_CREAT, 0666, NULL);
    }
    if (fd < 0) return -1;
    (void)io_lock(fd, name, true);
    struct stat held, now;
    if (tries >= 10 || fstat(fd, &held) != 0 || (stat(name, &now) == 0 && held.st_dev == now.st_dev &&
                                                 held.st_ino == now.st_ino && held.st_nlink > 0))
      return fd;
    (void)close(fd);
  }
}

// Appends text to the results file: an optional time-stamp line, then the
// line itself, in one write on an O_APPEND descriptor.  The file is opened
// (through a link, which the user may have made into a shared or synced
// folder; a dangling one creates its target), locked, written, flushed to
// the disk and closed within the call; any failure is reported with its
// reason and remembered.  The lock, held from before the file's end is
// looked at until after any cut-back, keeps the lines of several torqix
// instances that share the file whole and apart, and means that a cut-back
// never meets another instance's line.  A write or flush that fails (a full
// disk, a quota) is taken back to where it began, so no part of a line stays
// for the next line to be glued to.  Should a line still lack its end
// (another program wrote behind it, or a kill came in the middle of a
// write), the next line starts on a line of its own.  Once a write has
// failed, the stage stops after its class, and the next run does that class
// again: the class's later lines go to the console alone, so that the next
// run writes as few of them twice as it can.
void append_results(const mystuff_t *mystuff, bool timestamp, const char *line)
{
  if (results_failed) {
    unwritten.push_back(line);
    return;
  }
  const char *name = mystuff->resultfile;
  bool ok = false;
  int err = 0;
  bool readable = true;
  const bool own = own_file(name);
  int fd = own ? -1 : open_locked(name, &readable);
  if (fd < 0) err = own ? EPERM : errno;
  if (fd >= 0) {
    struct stat st;
    const bool stat_ok = fstat(fd, &st) == 0;
    const off_t begin = stat_ok ? st.st_size : -1;
    std::string text;
    char last = '\n';
    if (readable && begin > 0 && pread(fd, &last, 1, begin - 1) != 1) last = '\n';
    if (!readable && begin > 0 &&
        !(own_end.known && own_end.dev == st.st_dev && own_end.ino == st.st_ino && own_end.end == begin))
      last = '\0';
    if (last != '\n') text += '\n';
    if (timestamp) text += timestamp_line();
    text += line;
    ok = io_write_all(fd, text.data(), text.size(), name) == 0 && io_fsync(fd, name) == 0;
    if (!ok) {
      err = errno;
      if (begin >= 0) take_back(fd, readable, begin, text);
    } else if (stat_ok) {
      own_end.known = true;
      own_end.dev = st.st_dev;
      own_end.ino = st.st_ino;
      own_end.end = begin + (off_t)text.size();
    }
    if (close(fd) != 0 && ok) {  // and the lock is released
      ok = false;
      err = errno;
    }
  }
  if (!ok) {
    results_failed = 1;
    unwritten.push_back(line);
    printf("WARNING: could not write to the results file \"%s\"!\n", name);
    printf("         \"%s\": %s\n", name, reason_of(err).c_str());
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

const std::vector<std::string> &results_unwritten(void)
{
  return unwritten;
}

void results_unwritten_clear(void)
{
  unwritten.clear();
}

void print_timestamp(FILE *f)
{
  fputs(timestamp_line().c_str(), f);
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
  char line[512];

  if (factor_index < RES_MAX_FACTORS) {
    const char *factor = factor_decimal != NULL ? factor_decimal : "";
    if (mystuff->print_mode == PRINT_MODE_COMPACT && factor_index == 0) fputs("\n", stdout);
    printf("%s[%d]%u has a factor: %s\n", NUMBER_PREFIX, mystuff->base, mystuff->exp, factor);
    if (mystuff->mode != RUN_MODE_NORMAL) return;
    const bool flag = mystuff->stop_after_factor == STOP_AFTER_FACTOR_CLASS &&
                      mystuff->classes_done < mystuff->classes_needed;
    snprintf(line, sizeof(line), "%s%s[%d]%u has a factor: %s [TF:%d:%d%s:torqix %s %s]\n", prefix,
             NUMBER_PREFIX, mystuff->base, mystuff->exp, factor, mystuff->bit_min,
             mystuff->stage_bit_max, flag ? "*" : "", VERSION_STRING, mystuff->kernel_name);
  } else {
    printf("%s[%d]%u: %d additional factors not shown\n", NUMBER_PREFIX, mystuff->base, mystuff->exp,
           factor_index - RES_MAX_FACTORS);
    if (mystuff->mode != RUN_MODE_NORMAL) return;
    snprintf(line, sizeof(line), "%s%s[%d]%u: %d additional factors not shown\n", prefix,
             NUMBER_PREFIX, mystuff->base, mystuff->exp, factor_index - RES_MAX_FACTORS);
  }
  append_results(mystuff, timestamp, line);
}
