// The locks of a run (see folder_lock.h).  A lock file is opened without
// following a link, locked with flock and, once every lock is held, given
// this process's id; the descriptors stay open until the process ends.
#include "io/folder_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "io/safe_write.h"
#include "io/workfile.h"

namespace {

// The holder's id: the system's, else the one its holder wrote into the
// lock file, which counts only as a whole line (a write cut short by a full
// disk is none); 0 when neither tells.  The system's comes first: a holder
// that could only read the file (another user's) left the id of an earlier
// holder there.  The queue itself holds no id: only the system's counts.
long holder_id(int fd, bool id_in_file)
{
  const long listed = io_lock_holder(fd);
  if (listed > 0 || !id_in_file) return listed;
  char text[32] = {0};
  const ssize_t n = pread(fd, text, sizeof(text) - 1, 0);
  char *end = NULL;
  const long pid = n > 0 ? strtol(text, &end, 10) : 0;
  return pid > 0 && end != text && *end == '\n' ? pid : 0;
}

enum lock_result {
  LOCK_HELD,     // this process holds it
  LOCK_BUSY,     // another process holds it: the start is refused
  LOCK_MISSING,  // no such file yet (made once every other lock is held), or no queue
  LOCK_BROKEN,   // the file is there, or cannot be made, but cannot be opened: refused
  LOCK_NONE      // the folder cannot hold this lock: warned, and the run goes on
};

// What a lock is taken on.
enum lock_kind {
  KIND_FOLDER,      // the folder's lock file
  KIND_QUEUE_FILE,  // the queue's lock file, beside the queue
  KIND_QUEUE        // the queue itself, as it is read
};

// One lock of a run: its file (relative to the folder open at `dir`), the
// name it is shown by, and what has come of it.
struct run_lock {
  lock_kind kind = KIND_FOLDER;
  int dir = AT_FDCWD;
  std::string path;   // relative to dir
  std::string name;   // as the messages show it
  std::string queue;  // the queue's name, for the queue's locks
  lock_result state = LOCK_MISSING;
  int fd = -1;
  bool writable = false;  // the id can be written
  bool made = false;      // the take was to make the file
  long holder = 0;        // LOCK_BUSY: the holder's id, 0 when unknown
  std::string why;        // LOCK_BROKEN, LOCK_NONE: what failed, and the reason
  bool make = true;      // made when missing (else only tried where it is there)
  bool write_id = true;  // given this process's id once held
};

// A lock file whose owner is this user is made readable for every user who
// may work in the folder, whatever the umask it was made under (one made
// under umask 077, by this run or an earlier one, would keep every other
// user from even opening it, and so from seeing the lock).
void open_for_readers(int fd)
{
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 0444) != 0444)
    (void)fchmod(fd, (st.st_mode & 07777) | 0444);
}

// Opens the lock file (making it when `create` is set) and takes its lock
// without waiting.  A lock file that this user may not write (another
// user's, in a folder they share) is locked through a descriptor opened
// for reading, which is all flock needs; its id then stays the earlier
// holder's.  A lock file that is there but cannot be opened at all, or
// that cannot be made, is a start refused: another torqix may hold it, or
// make it, unseen.  Only a read-only file system, where nothing can be
// written anyway, and a file system without locks keep a warning.
void take_lock_file(run_lock *l, bool create)
{
  l->writable = true;
  l->made = create;
  l->fd = io_open_own_at(l->dir, l->path.c_str(), O_RDWR | (create ? O_CREAT : 0), 0666, NULL);
  int open_error = errno;
  // a name too long for the file system names no file: none can be there
  bool missing = l->fd < 0 && (open_error == ENOENT || (open_error == ENAMETOOLONG && !l->make));
  if (l->fd < 0 && (open_error == EACCES || open_error == EROFS)) {
    // another user's file, or a read-only file system; or, when making
    // it, a folder where this user may not make it (then the file is
    // still missing, and the reason is the first open's)
    l->writable = false;
    l->fd = io_open_own_at(l->dir, l->path.c_str(), O_RDONLY, 0, NULL);
    if (l->fd < 0 && errno == ENOENT)
      missing = true;
    else if (l->fd < 0)
      open_error = errno;
  }
  if (l->fd < 0) {
    if (missing && !create) {
      l->state = LOCK_MISSING;
      return;
    }
    l->why = std::string("can't ") + (missing ? "make" : "open") + " the lock file \"" + l->name + "\" (" +
             strerror(open_error) + ")";
    l->state = open_error == EROFS && missing ? LOCK_NONE : LOCK_BROKEN;
    return;
  }
  if (io_lock(l->fd, l->name.c_str(), false) != 0) {
    const int lock_error = errno;
    if (lock_error == EWOULDBLOCK) l->holder = holder_id(l->fd, true);
    close(l->fd);
    l->fd = -1;
    l->state = lock_error == EWOULDBLOCK ? LOCK_BUSY : LOCK_NONE;
    if (l->state == LOCK_NONE)
      l->why = "can't lock \"" + l->name + "\" (" + strerror(lock_error) + ")";
    return;
  }
  l->state = LOCK_HELD;
}

// Can this process make the missing lock file of l?  Its folder must let
// it write there; a read-only file system leaves a warning only.  Asked of
// every missing lock file before any is made, so that a start refused for
// a lock file it cannot make leaves none of the others behind.
void check_can_make(run_lock *l)
{
  const size_t slash = l->path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : l->path.substr(0, slash + 1);
  if (faccessat(l->dir, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0) return;
  const int err = errno;
  l->made = true;
  l->why = "can't make the lock file \"" + l->name + "\" (" + strerror(err) + ")";
  l->state = err == EROFS ? LOCK_NONE : LOCK_BROKEN;
}

// Takes the lock of the queue itself: an flock on the file, which every
// rewrite of the queue hands on to the new file before it takes the old
// one's place (io_commit_temp_at), so that the lock follows the queue under
// any name or link it is reached by.  A queue that is missing, or cannot be
// read, has none (the run finds out when it reads it); neither has one on a
// file system without locks, where the lock file has warned.
void take_queue_itself(run_lock *l)
{
  l->fd = io_open_regular_at(l->dir, l->path.c_str(), O_RDONLY, 0, NULL);
  l->state = LOCK_MISSING;
  if (l->fd < 0) return;
  if (io_lock(l->fd, l->name.c_str(), false) == 0) {
    l->state = LOCK_HELD;
    return;
  }
  if (errno == EWOULDBLOCK) {
    l->holder = holder_id(l->fd, false);
    l->state = LOCK_BUSY;
  }
  close(l->fd);
  l->fd = -1;
}

// "process <id>", or "process id unknown".
std::string process_text(long holder)
{
  return holder > 0 ? "process " + std::to_string(holder) : std::string("process id unknown");
}

// What a start says of a lock that keeps it out or that it cannot hold.
void say_refused(const run_lock &l)
{
  if (l.state == LOCK_BUSY && l.kind == KIND_FOLDER) {
    printf("ERROR: another torqix runs in this folder (%s): it holds \"%s\".\n", process_text(l.holder).c_str(),
           l.name.c_str());
    printf("       One torqix at a time can work in a folder; this one does not start.\n");
  } else if (l.state == LOCK_BUSY) {
    printf("ERROR: another torqix works on the queue \"%s\" (%s): it holds \"%s\".\n", l.queue.c_str(),
           process_text(l.holder).c_str(), l.name.c_str());
    printf("       One torqix at a time can work on a queue, through any links; this one does not start.\n");
  } else if (l.made) {
    printf("ERROR: %s; this torqix does not start:\n", l.why.c_str());
    if (l.kind == KIND_FOLDER)
      printf("       without it another torqix started in this folder would not be noticed.\n");
    else
      printf("       without it another torqix started on the queue \"%s\" would not be noticed.\n",
             l.queue.c_str());
  } else {
    printf("ERROR: %s; this torqix does not start:\n", l.why.c_str());
    printf("       another torqix may hold it.  When none runs %s, the file can be removed.\n",
           l.kind == KIND_FOLDER ? "in this folder" : ("on the queue \"" + l.queue + "\"").c_str());
  }
}

void say_warning(const run_lock &l)
{
  if (l.kind == KIND_FOLDER)
    printf("WARNING: %s: another torqix started in this folder would not be noticed\n", l.why.c_str());
  else
    printf("WARNING: %s: another torqix started on the queue \"%s\" would not be noticed\n", l.why.c_str(),
           l.queue.c_str());
}

void release(std::vector<run_lock> &locks)
{
  for (run_lock &l : locks)
    if (l.fd >= 0) {
      close(l.fd);
      l.fd = -1;
    }
}

// Takes every lock of `locks` for the rest of the process, or none.  The
// lock files that exist are tried first, then the queue itself; then the
// folders of the missing lock files are asked whether they can be made
// there, and only then are they made; the ids are written once all are
// held: a start that is refused touches no file (but for a lock file that
// it made before another failed to be made all the same, a full disk, and
// the moment where two instances start together and make a lock file at
// once).  0 when all that can be held are held (the others warned about),
// 1 when the start is refused (said so).
int take_locks(std::vector<run_lock> &locks)
{
  for (int round = 0; round < 4; round++) {
    for (run_lock &l : locks) {
      const bool to_make = l.kind != KIND_QUEUE && l.make && l.state == LOCK_MISSING;
      if (round == 0 && l.kind != KIND_QUEUE) take_lock_file(&l, false);
      if (round == 1 && l.kind == KIND_QUEUE) take_queue_itself(&l);
      if (round == 2 && to_make) check_can_make(&l);
      if (round == 3 && to_make) take_lock_file(&l, true);
      if (l.state == LOCK_BUSY || l.state == LOCK_BROKEN) {
        say_refused(l);
        release(locks);
        return 1;
      }
    }
  }
  for (const run_lock &l : locks)
    if (l.state == LOCK_NONE) say_warning(l);
  // held: the files are made readable for every user, and given this
  // process's id for the message of a second start (only now: a refused
  // start changes no lock file); the descriptors stay open, and so the
  // locks held, until the process ends
  char text[32];
  const int len = snprintf(text, sizeof(text), "%ld\n", (long)getpid());
  for (run_lock &l : locks) {
    if (l.kind == KIND_QUEUE || l.state != LOCK_HELD || !l.writable) continue;
    open_for_readers(l.fd);
    if (l.write_id && ftruncate(l.fd, 0) == 0) (void)io_write_all(l.fd, text, (size_t)len, l.name.c_str());
  }
  return 0;
}

run_lock folder_lock(void)
{
  run_lock l;
  l.kind = KIND_FOLDER;
  l.path = l.name = FOLDER_LOCK_FILE;
  return l;
}

// The queue that `workfile` stands for now, through any links, found in
// its folder: the folder is opened and kept, so that the run works on that
// queue until it ends, whatever the links do meanwhile.
struct found_queue {
  queue_place place;
  bool exists = false;            // the queue file is there
  std::vector<std::string> via;   // the links on the way to it
  std::string note;               // a warning for a start that is not refused
};

// False when there is no queue to lock: a loop of links, a folder that is
// not there (a missing work file, the normal end of the work), or something
// there that is no file (a directory, a device: the run finds it
// unreadable, and no lock file is made beside it).
bool find_queue(const char *workfile, found_queue *f)
{
  queue_place *q = &f->place;
  std::string target;
  if (!io_link_target_at(AT_FDCWD, workfile, &target, &f->via)) return false;
  const size_t slash = target.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
  q->dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (q->dir < 0) return false;
  q->base = slash == std::string::npos ? target : target.substr(slash + 1);
  q->shown_folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  struct stat st;
  f->exists = fstatat(q->dir, q->base.c_str(), &st, 0) == 0;
  if (f->exists && !S_ISREG(st.st_mode)) {
    close(q->dir);
    q->dir = -1;
    return false;
  }
  return true;
}

// A lock file of another name than the queue's own, which a torqix took
// when that name was its queue: tried where it is there, never made, and
// given no id.
run_lock other_name_lock(int dir, const std::string &path, const std::string &shown, const std::string &queue)
{
  run_lock l;
  l.kind = KIND_QUEUE_FILE;
  l.make = false;
  l.write_id = false;
  l.dir = dir;
  l.path = path;
  l.name = shown;
  l.queue = queue;
  return l;
}

// The lock files of the queue's other names: those of the links on the
// way to it (a queue moved while its torqix runs, a link left at the name
// that torqix found it by, keeps that torqix's lock file under that name),
// and those of the other names in the queue's folder that lead to it
// through links (a queue renamed there, a link left at its old name).  A
// second start must see them even when the queue file itself has been
// replaced meanwhile (an editor or a sync tool saving by rename), which
// drops the holder's lock on it until it next reads the queue.  A folder
// that cannot be listed is warned about.
void add_other_names(found_queue *f, const std::string &shown_queue, std::vector<run_lock> *locks)
{
  const queue_place &q = f->place;
  for (const std::string &link : f->via)
    locks->push_back(other_name_lock(AT_FDCWD, work_file_own_name(link, "lock"), work_file_own_name(link, "lock"),
                                     shown_queue));
  struct stat queue;
  if (fstatat(q.dir, q.base.c_str(), &queue, 0) != 0) return;
  const int fd = openat(q.dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *d = fd >= 0 ? fdopendir(fd) : NULL;
  if (d == NULL) {
    f->note = std::string("WARNING: can't list the folder of the queue \"") + shown_queue + "\" (" + strerror(errno) +
              "): another torqix started on the queue\n         by a name given to it while this one runs "
              "would not be noticed\n";
    if (fd >= 0) close(fd);
    return;
  }
  while (struct dirent *e = readdir(d)) {
    const std::string name = e->d_name;
    struct stat link, st;
    if (name == q.base || fstatat(q.dir, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(link.st_mode) ||
        fstatat(q.dir, name.c_str(), &st, 0) != 0 || st.st_dev != queue.st_dev || st.st_ino != queue.st_ino)
      continue;
    const std::string path = work_file_own_name(name, "lock");
    locks->push_back(other_name_lock(q.dir, path, q.shown_folder + path, shown_queue));
  }
  closedir(d);
}

// The queue's locks: its lock file beside it (tried where it is there but
// not made for a queue that is missing, whose run ends at once), those of
// its other names, and the queue itself.
void add_queue_locks(found_queue *f, std::vector<run_lock> *locks)
{
  const queue_place &q = f->place;
  run_lock file;
  file.kind = KIND_QUEUE_FILE;
  file.make = f->exists;
  file.dir = q.dir;
  file.path = work_file_own_name(q.base, "lock");
  file.name = q.shown_folder + file.path;
  file.queue = q.shown_folder + q.base;
  locks->push_back(file);
  add_other_names(f, file.queue, locks);
  run_lock itself;
  itself.kind = KIND_QUEUE;
  itself.dir = q.dir;
  itself.path = q.base;
  itself.name = itself.queue = file.queue;
  locks->push_back(itself);
}

}  // namespace

int take_run_locks(const char *workfile)
{
  std::vector<run_lock> locks = {folder_lock()};
  found_queue f;
  const bool queue = workfile != NULL && find_queue(workfile, &f);
  if (queue) add_queue_locks(&f, &locks);
  if (take_locks(locks) != 0) {
    if (queue) close(f.place.dir);
    return 1;
  }
  if (queue) {
    fputs(f.note.c_str(), stdout);
    work_file_pin(workfile, f.place, locks.back().fd);
  }
  return 0;
}

int take_folder_lock(void)
{
  return take_run_locks(NULL);
}

int take_queue_lock(const char *workfile)
{
  std::vector<run_lock> locks;
  found_queue f;
  if (!find_queue(workfile, &f)) return 0;
  add_queue_locks(&f, &locks);
  const int r = take_locks(locks);
  if (r == 0) fputs(f.note.c_str(), stdout);
  return r;
}
