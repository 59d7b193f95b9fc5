// The work file and the add file on the disk: finding the queue through
// links, reading its next assignment, removing or rewriting a finished one
// through a temporary file and one rename, and taking and merging the add
// file.  The lines themselves are read by the parser (io/parse.cpp).
#include "io/workfile.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "io/parse.h"
#include "io/safe_write.h"

// ------------------------------------------------------- the queue's file

std::string work_file_own_name(const std::string &target, const char *kind)
{
  const size_t slash = target.find_last_of('/');
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  const std::string own = name == "worktodo.txt" ? std::string("__worktodo__.") + kind
                                                 : "__worktodo__." + name + "." + kind;
  return io_beside(target, own.c_str());
}

namespace {

// The run's queue (work_file_pin): the work file's name, where its queue is
// and the descriptor that holds the queue file's lock.
struct pinned_queue {
  std::string workfile;
  queue_place place;
  int locked = -1;
};
pinned_queue pinned;

// The file and the reason of the last failure (get_next_assignment,
// clear_assignment), and whether it was a missing file.
std::string failure;
bool failure_missing = false;

// Notes the failure of a step on `path` with errno's reason; returns code.
int failed(int code, const std::string &path)
{
  const int err = errno;
  failure_missing = err == ENOENT;
  failure = "\"" + path + "\": " + io_reason(err);
  errno = err;
  return code;
}

// The work file as it stands on the disk.  A symbolic link at its name is
// followed: the queue lives in the link's target, and the new queue is
// written beside that target and renamed over it, so that the link stays a
// link and the queue never splits in two.  The names are relative to the
// folder open at `dir`: the working directory, or the run's queue's folder.
struct work_file {
  int dir = AT_FDCWD;
  bool is_pinned = false;  // the run's queue
  std::string target;      // the name the queue lives under (the work file's name without a link)
  std::string tmp;         // the temporary file in the target's folder
  std::string shown;       // the target as the messages show it
  std::string tmp_shown;
  bool exists = false;
  struct stat st;
};

// Finds the target of the work file's name; false for a loop of links.
bool locate_work_file(const char *name, work_file *wf)
{
  std::string shown_folder;
  if (pinned.place.dir >= 0 && pinned.workfile == name) {
    wf->dir = pinned.place.dir;
    wf->is_pinned = true;
    shown_folder = pinned.place.shown_folder;
    if (!io_link_target_at(wf->dir, pinned.place.base.c_str(), &wf->target)) return false;
  } else if (!io_link_target(name, &wf->target)) {
    return false;
  }
  wf->tmp = work_file_own_name(wf->target, "tmp");
  const bool absolute = !wf->target.empty() && wf->target[0] == '/';
  wf->shown = absolute ? wf->target : shown_folder + wf->target;
  wf->tmp_shown = work_file_own_name(wf->shown, "tmp");
  return true;
}

// A work file with other hard links is refused: its rewrite renames a new
// file over one of its names, and the others would keep the old queue.
bool single_name(const struct stat &st, const char *name)
{
  if (st.st_nlink <= 1) return true;
  printf("ERROR: \"%s\" has other hard links; torqix does not use it, as its rewrite would leave the "
         "old queue under the other names\n",
         name);
  errno = EMLINK;
  return false;
}

// The descriptor `fd` holds the lock of the run's queue file from now on;
// the one that held the old file's lets it go.
void hold_from_now_on(int fd)
{
  if (pinned.locked >= 0) close(pinned.locked);
  pinned.locked = fd;
}

// The run's queue file is the one it holds the lock of: fd is open on the
// file that stands at the queue's name now.  Another file there (a fetch
// script renamed a new queue in, or the queue was moved away and another
// put in its place) is the queue from now on: its lock is taken, and the
// old one let go.  Another torqix that holds it already is said so: false.
bool hold_queue(const work_file &wf, int fd)
{
  if (!wf.is_pinned) return true;
  struct stat held;
  if (pinned.locked >= 0 && fstat(pinned.locked, &held) == 0 && held.st_dev == wf.st.st_dev &&
      held.st_ino == wf.st.st_ino)
    return true;
  if (io_lock(fd, wf.shown.c_str(), false) != 0) {
    if (errno != EWOULDBLOCK) return true;  // a file system without locks
    const long holder = io_lock_holder(fd);
    printf("ERROR: another torqix works on the queue \"%s\" (%s): it holds the file that took the "
           "queue's place\n",
           wf.shown.c_str(), holder > 0 ? ("process " + std::to_string(holder)).c_str() : "process id unknown");
    printf("       while this torqix ran.  One torqix at a time can work on a queue; this one stops.\n");
    return false;
  }
  hold_from_now_on(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  return true;
}

// Opens the work file for reading: through a link, never blocking on a
// FIFO, and only a file of one name that no other torqix holds.  Returns
// the descriptor, or -1 with errno ENOENT (absent), EMLINK (other hard
// links; said so), EBUSY (another torqix's; said so) or another.
int open_work_file(const char *name, work_file *wf)
{
  wf->exists = false;
  if (!locate_work_file(name, wf)) return -1;
  int fd = io_open_regular_at(wf->dir, wf->target.c_str(), O_RDONLY, 0, &wf->st);
  if (fd < 0) return -1;
  wf->exists = true;
  if (!single_name(wf->st, name)) {
    close(fd);
    errno = EMLINK;
    return -1;
  }
  if (!hold_queue(*wf, fd)) {
    close(fd);
    errno = EBUSY;
    return -1;
  }
  return fd;
}

// Reads from fd up to its end, appending to *data; false when a read fails.
bool read_rest(int fd, std::string *data)
{
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    data->append(buf, (size_t)n);
  }
}

// Reads everything from fd and closes it; false when a read fails (errno
// the read's).
bool read_all(int fd, std::string *data)
{
  data->clear();
  const bool ok = read_rest(fd, data);
  const int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

// Puts `content` in the work file's place through its temporary file fd
// (from io_create_temp_at), so that a crash leaves the old or the new
// queue.  The run's queue hands its lock on to the new file.
int commit_work_file(int fd, const work_file &wf, const std::string &content)
{
  int locked = -1;
  switch (io_commit_temp_at(wf.dir, fd, wf.tmp.c_str(), wf.target.c_str(), content.data(), content.size(),
                            wf.is_pinned ? &locked : NULL)) {
    case IO_COMMIT_OK:
      if (wf.is_pinned) hold_from_now_on(locked);
      return WORKFILE_OK;
    case IO_COMMIT_WRITE_FAILED:
      return WORKFILE_WRITE_ERROR;
    default:
      return WORKFILE_CANT_RENAME;
  }
}

}  // namespace

void work_file_pin(const char *workfile, const queue_place &q, int locked)
{
  work_file_unpin();
  pinned.workfile = workfile;
  pinned.place = q;
  pinned.locked = locked;
}

void work_file_unpin(void)
{
  if (pinned.place.dir >= 0) close(pinned.place.dir);
  if (pinned.locked >= 0) close(pinned.locked);
  pinned = pinned_queue();
}

// ------------------------------------------------------ reading the queue

int get_next_assignment(char *workfile, int *base, unsigned int *exp, int *bit_min, int *bit_max,
                        char *assignment_id, int verbosity)
{
  failure.clear();
  failure_missing = false;
  work_file wf;
  int fd = open_work_file(workfile, &wf);
  if (fd < 0 && errno == EMLINK) return WORKFILE_HARD_LINKED;
  if (fd < 0 && errno == EBUSY) return WORKFILE_QUEUE_HELD;
  FILE *f = fd >= 0 ? fdopen(fd, "r") : NULL;
  if (f == NULL) {
    failed(WORKFILE_CANT_OPEN, wf.shown.empty() ? workfile : wf.shown);
    if (fd >= 0) close(fd);
    printf("Can't open workfile %s\n", workfile);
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
      printf("WARNING: ignoring line %u in \"%s\"! Reason: %s\n", line, workfile,
             reason != NULL ? reason : "invalid format");
  }
  // a read that failed is no end of the queue: what lies behind it is not known
  const bool read_failed = ferror(f) != 0;
  if (read_failed && errno == 0) errno = EIO;
  if (read_failed) failed(WORKFILE_CANT_OPEN, wf.shown);
  fclose(f);
  if (read_failed) {
    printf("Can't open workfile %s\n", workfile);
    return WORKFILE_CANT_OPEN;
  }
  return WORKFILE_NO_VALID_ASSIGNMENT;
}

// ------------------------------------------------------ rewriting the queue

namespace {

// One line of the work file as the parser saw it.
struct line_info {
  size_t start, end;  // byte range of the whole line, its line end included
  size_t rest;        // PARSE_OK: where the text behind bit_max begins
  int code;
  assignment_t a;
};

// Is li the line of the assignment (base, exp, bit_min, bit_max)?
bool is_line_of(const line_info &li, int base, unsigned int exp, int bit_min, int bit_max)
{
  return li.code == PARSE_OK && li.a.base == base && li.a.exp == exp && li.a.bit_min == bit_min &&
         li.a.bit_max == bit_max;
}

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

// The forms a rewritten line can take, in the order they are tried: the
// full form of the work-file format; the old line with only the digits of
// bit_min replaced; the short form, without "base=10," or any white space
// and text inside the columns; the short form without the text behind the
// numbers; and without the identifier as well.  The first one the reader
// takes back whole, as the same assignment, is written.
enum rewrite_form { FORM_FULL, FORM_OWN, FORM_SHORT, FORM_SHORT_NO_TEXT, FORM_BARE };

// The line end of the text behind bit_max: "\r\n", "\n" or nothing.
std::string line_end_of(const std::string &rest)
{
  if (rest.size() >= 2 && rest.compare(rest.size() - 2, 2, "\r\n") == 0) return "\r\n";
  if (!rest.empty() && rest[rest.size() - 1] == '\n') return "\n";
  return "";
}

// Where the digits of bit_min stand in a line that parsed, `rest` being the
// offset just behind the digits of bit_max: the column before the last comma
// ahead of them, past its white space and sign.
bool find_bit_min_digits(const std::string &line, size_t rest, size_t *from, size_t *to)
{
  size_t p = rest;
  while (p > 0 && isdigit((unsigned char)line[p - 1])) p--;
  if (p > 0 && (line[p - 1] == '+' || line[p - 1] == '-')) p--;
  while (p > 0 && isspace((unsigned char)line[p - 1])) p--;
  if (p < 2 || line[p - 1] != ',') return false;
  const size_t comma = p - 1;
  const size_t before = line.rfind(',', comma - 1);
  if (before == std::string::npos) return false;
  size_t q = before + 1;
  while (q < comma && isspace((unsigned char)line[q])) q++;
  if (q < comma && (line[q] == '+' || line[q] == '-')) q++;
  size_t d = q;
  while (d < comma && isdigit((unsigned char)line[d])) d++;
  if (d == q) return false;
  *from = q;
  *to = d;
  return true;
}

std::string line_in_form(const std::string &data, const line_info &li, rewrite_form form,
                         int bit_min_new)
{
  const std::string old_line = data.substr(li.start, li.end - li.start);
  const std::string rest = data.substr(li.rest, li.end - li.rest);
  char digits[64];
  if (form == FORM_OWN) {
    size_t from, to;
    if (!find_bit_min_digits(old_line, li.rest - li.start, &from, &to)) return "";
    snprintf(digits, sizeof(digits), "%d", bit_min_new);
    return old_line.substr(0, from) + digits + old_line.substr(to);
  }
  const char *id = li.a.assignment_id;
  const bool with_id = id[0] != '\0' && form != FORM_BARE;
  // without a base column the reader takes base 10, and an identifier that
  // begins with "base=" would be read as the base column
  const bool base_column =
      form == FORM_FULL || li.a.base != 10 || (with_id && strncasecmp(id, "Base=", 5) == 0);
  std::string line = "Factor=";
  if (with_id) {
    line += id;
    line += ",";
  }
  if (base_column) {
    snprintf(digits, sizeof(digits), "base=%d,", li.a.base);
    line += digits;
  }
  snprintf(digits, sizeof(digits), "%u,%u,%u", li.a.exp, (unsigned int)bit_min_new,
           (unsigned int)li.a.bit_max);
  line += digits;
  line += (form == FORM_FULL || form == FORM_SHORT) ? rest : line_end_of(rest);
  return line;
}

// Does the reader take `line` back whole, within its length limit, as the
// assignment of li with the new bit_min?
bool reads_back(const std::string &line, const line_info &li, int bit_min_new)
{
  if (line.empty()) return false;
  std::vector<char> buf(line.begin(), line.end());
  FILE *f = fmemopen(buf.data(), buf.size(), "r");
  if (f == NULL) return false;
  assignment_t a;
  const int code = parse_worktodo_line(f, &a, NULL, NULL);
  const bool whole = (size_t)ftell(f) == buf.size();
  fclose(f);
  return code == PARSE_OK && whole && a.base == li.a.base && a.exp == li.a.exp &&
         a.bit_min == bit_min_new && a.bit_max == li.a.bit_max;
}

// The rewritten line of the match li: the first form that reads back.  A
// form that leaves out text of the old line says so.
std::string rewritten_line(const std::string &data, const line_info &li, const char *workfile,
                           int bit_min_new)
{
  const rewrite_form forms[] = {FORM_FULL, FORM_OWN, FORM_SHORT, FORM_SHORT_NO_TEXT, FORM_BARE};
  for (rewrite_form form : forms) {
    std::string line = line_in_form(data, li, form, bit_min_new);
    if (!reads_back(line, li, bit_min_new)) continue;
    const std::string text = data.substr(li.rest, li.end - li.rest);
    const bool text_lost = text.find_first_not_of(" \t\r\n\v\f") != std::string::npos;
    if ((form == FORM_SHORT_NO_TEXT && text_lost) || form == FORM_BARE)
      printf("WARNING: the rewritten line of %s[%d]%u would be too long for \"%s\";\n"
             "         %s left out\n",
             NUMBER_PREFIX, li.a.base, li.a.exp, workfile,
             form == FORM_BARE ? (text_lost ? "its identifier and the text behind its numbers were"
                                            : "its identifier was")
                               : "the text behind its numbers was");
    return line;
  }
  return line_in_form(data, li, FORM_FULL, bit_min_new);  // not reached: the bare form fits
}

}  // namespace

int clear_assignment(char *workfile, int base, unsigned int exp, int bit_min, int bit_max,
                     int bit_min_new)
{
  failure.clear();
  failure_missing = false;
  std::string data;
  work_file wf;
  int in = open_work_file(workfile, &wf);
  if (in < 0 && errno == EMLINK) return WORKFILE_HARD_LINKED;
  if (in < 0 && errno == EBUSY) return WORKFILE_QUEUE_HELD;
  if (in < 0 || !read_all(in, &data))
    return failed(WORKFILE_CANT_OPEN_WORKFILE, wf.shown.empty() ? workfile : wf.shown);

  int fd = io_create_temp_at(wf.dir, wf.tmp.c_str(), wf.st.st_mode, true);
  if (fd < 0) return failed(WORKFILE_CANT_OPEN_TEMPFILE, wf.tmp_shown);

  std::vector<line_info> lines;
  split_lines(data, &lines);

  const bool rewrite = bit_min < bit_min_new && bit_min_new < bit_max;
  size_t match = lines.size();
  size_t candidate = 0;  // 1-based number of the first line that goes with the match; 0: none
  for (size_t i = 0; i < lines.size(); i++) {
    const line_info &li = lines[i];
    const size_t number = i + 1;
    if (is_line_of(li, base, exp, bit_min, bit_max)) {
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
    unlinkat(wf.dir, wf.tmp.c_str(), 0);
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
      if (rewrite) out += rewritten_line(data, li, workfile, bit_min_new);
    } else {
      out.append(data, li.start, li.end - li.start);
    }
  }

  const int r = commit_work_file(fd, wf, out);
  if (r == WORKFILE_WRITE_ERROR) return failed(r, wf.tmp_shown);
  if (r != WORKFILE_OK) return failed(r, wf.tmp_shown + "\" renamed over \"" + wf.shown);
  return WORKFILE_OK;
}

const char *workfile_failure(void)
{
  return failure.c_str();
}

bool workfile_missing(void)
{
  return failure_missing;
}

int work_file_holds(char *workfile, int base, unsigned int exp, int bit_min, int bit_max)
{
  work_file wf;
  std::string data;
  int in = open_work_file(workfile, &wf);
  if (in < 0) return errno == ENOENT ? 0 : -1;
  if (!read_all(in, &data)) return -1;
  std::vector<line_info> lines;
  split_lines(data, &lines);
  for (const line_info &li : lines)
    if (is_line_of(li, base, exp, bit_min, bit_max)) return 1;
  return 0;
}

// ---------------------------------------------------------- add-file merge

namespace {

void add_file_notice(void)
{
  printf("         Disabled worktodo.add feature until restart of torqix!\n");
}

void add_file_warning(const char *what, const char *name)
{
  printf("WARNING: process_add_file() could not %s \"%s\"\n", what, name);
  add_file_notice();
}

// The add file's name back for a taken add file whose merge failed, unless
// a new add file has come meanwhile: then the taken one stays under its
// name, and the next start merges it.
void put_back(const std::string &taken, const char *addfile)
{
  (void)renameat2(AT_FDCWD, taken.c_str(), AT_FDCWD, addfile, RENAME_NOREPLACE);
}

// Can the add file (status add_st) be merged into the work file wf?  An
// add file that is the work file under another name (through any link)
// would append the queue to itself, and its removal could delete the
// queue; a work file with other hard links is not rewritten.  Warns and
// returns the code when not, else WORKFILE_OK.
int check_work_file(const work_file &wf, const struct stat &add_st, const char *workfile,
                    const char *addfile)
{
  if (!wf.exists) return WORKFILE_OK;
  if (wf.st.st_dev == add_st.st_dev && wf.st.st_ino == add_st.st_ino) {
    printf("WARNING: process_add_file(): \"%s\" is the same file as \"%s\"\n", addfile, workfile);
    add_file_notice();
    return WORKFILE_CANT_OPEN_WORKFILE;
  }
  if (!single_name(wf.st, workfile)) {
    add_file_notice();
    return WORKFILE_CANT_OPEN_WORKFILE;
  }
  return WORKFILE_OK;
}

// The state of the work file before a merge: its target and, when it
// exists, its status; false (warned) when it is there but cannot be read.
bool look_at_work_file(const char *workfile, work_file *wf)
{
  wf->exists = false;
  if (locate_work_file(workfile, wf)) {
    if (fstatat(wf->dir, wf->target.c_str(), &wf->st, 0) == 0) {
      wf->exists = true;
      if (S_ISREG(wf->st.st_mode)) return true;
    } else if (errno == ENOENT) {
      return true;  // a missing work file is made from the add file
    }
  }
  add_file_warning("open", workfile);
  return false;
}

// Merges the taken add file (see process_add_file) into the work file and
// removes it.  `addfile` is the name it had, for the messages and to give it
// back when the merge fails.
int merge_taken(const char *workfile, const std::string &taken, const char *addfile)
{
  struct stat add_st;
  int add = io_open_regular(taken.c_str(), O_RDONLY, 0, &add_st);
  if (add < 0) {
    put_back(taken, addfile);
    add_file_warning("read from", addfile);
    return WORKFILE_READ_ERROR;
  }

  // the queue as it is; a missing work file is made from the add file
  std::string work;
  work_file wf;
  int in = open_work_file(workfile, &wf);
  if (in < 0 && errno != ENOENT) {
    const int err = errno;
    close(add);
    put_back(taken, addfile);
    if (err == EMLINK || err == EBUSY)
      add_file_notice();
    else
      add_file_warning("open", workfile);
    return err == EBUSY ? WORKFILE_QUEUE_HELD : WORKFILE_CANT_OPEN_WORKFILE;
  }
  if (in >= 0) {
    int same = check_work_file(wf, add_st, workfile, addfile);
    if (same != WORKFILE_OK || !read_all(in, &work)) {
      if (same == WORKFILE_OK) add_file_warning("open", workfile);
      close(add);
      put_back(taken, addfile);
      return WORKFILE_CANT_OPEN_WORKFILE;
    }
  }

  // The new queue goes through the temporary file and replaces the work
  // file in one rename, so a kill leaves the old or the new queue and never
  // a cut line.  A work file whose last line lacks its newline gets one
  // before the first added byte, so the two lines stay apart.  Bytes that
  // reach the taken file while the new queue is written (a writer that
  // opened the add file before it was taken) are merged in one more round.
  bool merged = false;
  for (;;) {
    std::string added;
    if (!read_rest(add, &added)) {
      close(add);
      if (!merged) put_back(taken, addfile);
      add_file_warning("read from", addfile);
      return WORKFILE_READ_ERROR;
    }
    if (added.empty()) break;
    if (!work.empty() && work[work.size() - 1] != '\n') work += '\n';
    work += added;
    int fd = wf.exists ? io_create_temp_at(wf.dir, wf.tmp.c_str(), wf.st.st_mode, true)
                       : io_create_temp_at(wf.dir, wf.tmp.c_str(), 0, false);
    if (fd < 0 || commit_work_file(fd, wf, work) != WORKFILE_OK) {
      close(add);
      if (!merged) put_back(taken, addfile);
      add_file_warning("write to", workfile);
      return WORKFILE_WRITE_ERROR;
    }
    merged = true;
    if (!wf.exists && fstatat(wf.dir, wf.target.c_str(), &wf.st, 0) == 0) wf.exists = true;
  }
  close(add);

  // A kill right here leaves the taken file to be merged once more at the
  // next start: its assignments then stand twice in the queue, and nothing
  // is lost.  The taken file is the add file's link when that was one: the
  // link goes, the file it points at stays as it is.
  if (unlink(taken.c_str()) != 0 && errno != ENOENT) {
    add_file_warning("delete", taken.c_str());
    return WORKFILE_CANT_RENAME;
  }
  return WORKFILE_OK;
}

// A check of the add file failed in this run (warned; its lines stay in the
// add file, or in the taken one, for the next start).
bool add_merge_failed = false;

// One check of the add file (process_add_file).
int check_add_file(char *workfile, char *addfile, int *addfile_status, int verbosity)
{
  // A merge that an earlier run began and did not end (the add file taken
  // under the program's own name, see below) is ended first.
  const std::string taken = io_beside(addfile, ADDFILE_TAKEN);
  struct stat st;
  if (lstat(taken.c_str(), &st) == 0) {
    if (verbosity > 1)
      printf("found \"%s\" of an unfinished merge -> adding it to \"%s\" now\n", taken.c_str(), workfile);
    int r = merge_taken(workfile, taken, taken.c_str());
    if (r != WORKFILE_OK) {
      *addfile_status = 0;
      return r;
    }
  }

  if (verbosity > 1) printf("checking for \"%s\"... ", addfile);
  struct stat add_st;
  if (stat(addfile, &add_st) != 0) {  // a dangling link counts as no add file
    if (verbosity > 1) printf("not found\n");
    *addfile_status = 0;
    return WORKFILE_OK;
  }
  if (verbosity > 1) printf("found!\n");
  if (!S_ISREG(add_st.st_mode)) {
    // a FIFO, a directory or a device: not to be read, and never waited for
    *addfile_status = 0;
    add_file_warning("read from", addfile);
    return WORKFILE_READ_ERROR;
  }
  (*addfile_status)++;
  if (*addfile_status == 1) {
    if (verbosity > 1) printf("  -> will wait until next check of \"%s\"\n", addfile);
    return WORKFILE_OK;
  }
  if (verbosity > 1) printf("  -> adding \"%s\" to \"%s\" now\n", addfile, workfile);
  *addfile_status = 0;

  work_file wf;
  if (!look_at_work_file(workfile, &wf)) return WORKFILE_CANT_OPEN_WORKFILE;
  int r = check_work_file(wf, add_st, workfile, addfile);
  if (r != WORKFILE_OK) return r;

  // The add file is taken out of the way before it is read: renamed to the
  // program's own name beside it, then read, merged and removed under that
  // name.  A line appended to the add file at any moment is in the taken
  // file (and merged) or in a new add file (merged at a later check), never
  // in neither; a kill after the rename leaves the taken file, which the
  // next start merges.
  if (io_rename(addfile, taken.c_str()) != 0) {
    if (errno == ENOENT) return WORKFILE_OK;  // gone meanwhile: nothing to merge
    printf("WARNING: process_add_file() could not rename \"%s\" to \"%s\"\n", addfile, taken.c_str());
    add_file_notice();
    return WORKFILE_CANT_RENAME;
  }
  return merge_taken(workfile, taken, addfile);
}

}  // namespace

int process_add_file(char *workfile, char *addfile, int *addfile_status, int verbosity)
{
  const int r = check_add_file(workfile, addfile, addfile_status, verbosity);
  if (r != WORKFILE_OK) add_merge_failed = true;
  return r;
}

bool add_file_failed(void)
{
  return add_merge_failed;
}
