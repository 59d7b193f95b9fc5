// The locks of a run (see folder_lock.h).  A lock file is opened without
// following a link, locked with flock and, once held, given this process's
// id; the descriptor stays open until the process ends.
#include "io/folder_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "io/safe_write.h"
#include "io/workfile.h"

namespace {

// The process that holds an flock on the file open at fd, as the system's
// lock table (/proc/locks) lists it: lines "N: FLOCK  ADVISORY  WRITE <pid>
// <major>:<minor>:<inode> 0 EOF", a waiter's with "->" before FLOCK.  0
// when the table cannot be read or does not name one (a holder that this
// process cannot see, a file system that reports other numbers).
long holder_in_lock_table(int fd)
{
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  FILE *f = fopen("/proc/locks", "re");
  if (f == NULL) return 0;
  long found = 0;
  char line[256];
  while (found == 0 && fgets(line, sizeof(line), f) != NULL) {
    const char *p = strchr(line, ':');
    if (p == NULL) continue;
    char kind[16], mode[16], access[16];
    long pid = 0;
    unsigned int major_no = 0, minor_no = 0;
    unsigned long long inode = 0;
    if (sscanf(p + 1, " %15s %15s %15s %ld %x:%x:%llu", kind, mode, access, &pid, &major_no, &minor_no,
               &inode) != 7)
      continue;  // a waiter's line, or another form
    if (strcmp(kind, "FLOCK") == 0 && pid > 0 && inode == (unsigned long long)st.st_ino &&
        major_no == major(st.st_dev) && minor_no == minor(st.st_dev))
      found = pid;
  }
  fclose(f);
  return found;
}

// The holder's id: the system's, else the one its holder wrote into the
// file, which counts only as a whole line (a write cut short by a full disk
// is none); 0 when neither tells.  The system's comes first: a holder that
// could only read the file (another user's) left the id of an earlier
// holder there.
long holder_id(int fd)
{
  const long listed = holder_in_lock_table(fd);
  if (listed > 0) return listed;
  char text[32] = {0};
  const ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
  char *end = NULL;
  const long pid = n > 0 ? strtol(text, &end, 10) : 0;
  return pid > 0 && end != text && *end == '\n' ? pid : 0;
}

enum lock_result { LOCK_HELD, LOCK_BUSY, LOCK_MISSING, LOCK_NONE };

// Opens the lock file `name` (creating it when `create` is set) and takes
// its lock without waiting.  A lock file that this user may not write
// (another user's, in a folder they share) is locked through a descriptor
// opened for reading, which is all flock needs; its id then stays the
// earlier holder's.  LOCK_HELD: *fd holds it, *writable tells whether the
// id can be written.  LOCK_BUSY: another process holds it, its id in
// *holder (0: unknown).  LOCK_MISSING: there is no such file, and `create`
// was not set.  LOCK_NONE: it cannot be taken, the reason in *why.
lock_result take_lock(const char *name, bool create, int *fd, bool *writable, long *holder,
                      std::string *why)
{
  *writable = true;
  *fd = io_open_own(name, O_RDWR | (create ? O_CREAT : 0), 0666, NULL);
  const int open_error = errno;
  if (*fd < 0 && open_error == EACCES) {
    *writable = false;
    *fd = io_open_own(name, O_RDONLY, 0, NULL);
  }
  if (*fd < 0) {
    if (open_error == ENOENT && !create) return LOCK_MISSING;
    *why = std::string("can't open \"") + name + "\" (" + strerror(open_error) + ")";
    return LOCK_NONE;
  }
  if (io_lock(*fd, name, false) != 0) {
    const int lock_error = errno;
    if (lock_error == EWOULDBLOCK) *holder = holder_id(*fd);
    close(*fd);
    *fd = -1;
    if (lock_error == EWOULDBLOCK) return LOCK_BUSY;
    *why = std::string("can't lock \"") + name + "\" (" + strerror(lock_error) + ")";
    return LOCK_NONE;
  }
  return LOCK_HELD;
}

// "process <id>", or "process id unknown".
std::string process_text(long holder)
{
  return holder > 0 ? "process " + std::to_string(holder) : std::string("process id unknown");
}

// One lock of a run: its file, and what is said when another process holds
// it or when it cannot be taken.
struct run_lock {
  std::string name;
  void (*refused)(const run_lock &l, long holder);
  void (*warn)(const run_lock &l, const std::string &why);
  std::string queue;  // the queue's name, for the queue's lock
  lock_result state = LOCK_MISSING;
  int fd = -1;
  bool writable = false;
};

void folder_refused(const run_lock &l, long holder)
{
  printf("ERROR: another torqix runs in this folder (%s): it holds \"%s\".\n", process_text(holder).c_str(),
         l.name.c_str());
  printf("       One torqix at a time can work in a folder; this one does not start.\n");
}

void folder_warning(const run_lock &, const std::string &why)
{
  printf("WARNING: %s: another torqix started in this folder would not be noticed\n", why.c_str());
}

void queue_refused(const run_lock &l, long holder)
{
  printf("ERROR: another torqix works on the queue \"%s\" (%s): it holds \"%s\".\n", l.queue.c_str(),
         process_text(holder).c_str(), l.name.c_str());
  printf("       One torqix at a time can work on a queue, through any links; this one does not start.\n");
}

void queue_warning(const run_lock &l, const std::string &why)
{
  printf("WARNING: %s: another torqix started on the queue \"%s\" would not be noticed\n", why.c_str(),
         l.queue.c_str());
}

// Takes every lock of `locks` for the rest of the process, or none.  The
// lock files that exist are tried first, and only then the missing ones
// made, and the ids are written once all are held: a start that is refused
// touches no file (but in the moment where two instances start together
// and make a lock file at once).  0 when all that can be held are held
// (the others warned about), 1 when one is refused (said so).
int take_locks(std::vector<run_lock> &locks)
{
  for (bool create : {false, true}) {
    for (run_lock &l : locks) {
      if (create && l.state != LOCK_MISSING) continue;
      long holder = 0;
      std::string why;
      l.state = take_lock(l.name.c_str(), create, &l.fd, &l.writable, &holder, &why);
      if (l.state == LOCK_NONE) l.warn(l, why);
      if (l.state == LOCK_BUSY) {
        l.refused(l, holder);
        for (run_lock &held : locks)
          if (held.state == LOCK_HELD) close(held.fd);
        return 1;
      }
    }
  }
  // held: the ids are for the message of a second start; the descriptors
  // stay open, and so the locks held, until the process ends
  char text[32];
  const int len = snprintf(text, sizeof(text), "%ld\n", (long)getpid());
  for (run_lock &l : locks)
    if (l.state == LOCK_HELD && l.writable && ftruncate(l.fd, 0) == 0)
      (void)io_write_all(l.fd, text, (size_t)len, l.name.c_str());
  return 0;
}

run_lock folder_lock(void)
{
  run_lock l;
  l.name = FOLDER_LOCK_FILE;
  l.refused = folder_refused;
  l.warn = folder_warning;
  return l;
}

// The queue's lock, false for a work file that is a loop of links (no
// queue to read, nothing to lock).
bool queue_lock(const char *workfile, run_lock *l)
{
  if (!io_link_target(workfile, &l->queue)) return false;
  l->name = work_file_own_name(l->queue, "lock");
  l->refused = queue_refused;
  l->warn = queue_warning;
  return true;
}

}  // namespace

int take_run_locks(const char *workfile)
{
  std::vector<run_lock> locks = {folder_lock()};
  run_lock q;
  if (workfile != NULL && queue_lock(workfile, &q)) locks.push_back(q);
  return take_locks(locks);
}

int take_folder_lock(void)
{
  return take_run_locks(NULL);
}

int take_queue_lock(const char *workfile)
{
  std::vector<run_lock> locks(1);
  return queue_lock(workfile, &locks[0]) ? take_locks(locks) : 0;
}
