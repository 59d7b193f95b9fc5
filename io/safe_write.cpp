// Crash-safe file replacement and checked low-level writes.
#include "io/safe_write.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

io_fault_hook_t io_fault_hook = NULL;
long io_fault_write_room = -1;

namespace {

bool injected(int step, const char *path)
{
  return io_fault_hook != NULL && io_fault_hook(step, path) != 0;
}

// Flushes the directory entry of path (after a rename) as far as the system
// allows; a failure here leaves both names valid, so it is not reported.
void sync_parent_dir(int at, const char *path)
{
  std::string dir(path);
  size_t slash = dir.find_last_of('/');
  if (slash == std::string::npos)
    dir = ".";
  else if (slash == 0)
    dir = "/";
  else
    dir.resize(slash);
  int fd = openat(at, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  (void)close(fd);
}

}  // namespace

int io_write_all(int fd, const void *data, size_t len, const char *path)
{
  const char *p = static_cast<const char *>(data);
  while (len > 0) {
    if (injected(IO_STEP_WRITE, path) || io_fault_write_room == 0) {
      errno = ENOSPC;
      return -1;
    }
    size_t chunk = len;
    if (io_fault_write_room > 0 && chunk > (size_t)io_fault_write_room)
      chunk = (size_t)io_fault_write_room;  // what still fits: a short write
    ssize_t n = write(fd, p, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) {
      errno = ENOSPC;
      return -1;
    }
    if (io_fault_write_room > 0) io_fault_write_room -= n;
    p += n;
    len -= (size_t)n;
  }
  return 0;
}

int io_fsync(int fd, const char *path)
{
  if (injected(IO_STEP_FSYNC, path)) {
    errno = EIO;
    return -1;
  }
  return fsync(fd);
}

int io_close(int fd, const char *path)
{
  if (injected(IO_STEP_CLOSE, path)) {
    (void)close(fd);
    errno = EIO;
    return -1;
  }
  return close(fd);
}

int io_rename(const char *from, const char *to)
{
  return io_rename_at(AT_FDCWD, from, to);
}

int io_rename_at(int dir, const char *from, const char *to)
{
  if (injected(IO_STEP_RENAME, from)) {
    errno = EIO;
    return -1;
  }
  return renameat(dir, from, dir, to);
}

int io_lock(int fd, const char *path, bool wait)
{
  if (injected(IO_STEP_LOCK, path)) {
    errno = ENOLCK;
    return -1;
  }
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || !wait) return -1;
    if (io_lock_holder(fd) == (long)getpid()) {
      errno = EDEADLK;
      return -1;
    }
    while (flock(fd, LOCK_EX) != 0)
      if (errno != EINTR) return -1;
    break;
  }
  return 0;
}

const char *io_lock_table = "/proc/locks";

std::string io_reason(int err)
{
  return err == EINVAL ? "not a regular file" : strerror(err);
}

long io_lock_holder(int fd)
{
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  FILE *f = fopen(io_lock_table, "re");
  if (f == NULL) return 0;
  long found = 0;
  char line[256];
  // lines "N: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF",
  // a waiter's with "->" before FLOCK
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

int io_create_temp(const char *tmp_path, mode_t mode, bool keep_mode)
{
  return io_create_temp_at(AT_FDCWD, tmp_path, mode, keep_mode);
}

int io_create_temp_at(int dir, const char *tmp_path, mode_t mode, bool keep_mode)
{
  if (injected(IO_STEP_CREATE, tmp_path)) {
    errno = EACCES;
    return -1;
  }
  // A stale temporary file (or a link planted under its name) is removed
  // first; unlink() removes a link itself, never what it points to.
  if (unlinkat(dir, tmp_path, 0) != 0 && errno != ENOENT) return -1;
  int fd = openat(dir, tmp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                keep_mode ? (mode_t)0600 : (mode_t)0666);
  if (fd < 0) return -1;
  if (keep_mode) (void)fchmod(fd, mode & 07777);
  return fd;
}

int io_commit_temp(int fd, const char *tmp_path, const char *path, const void *data, size_t len)
{
  return io_commit_temp_at(AT_FDCWD, fd, tmp_path, path, data, len, NULL);
}

int io_commit_temp_at(int dir, int fd, const char *tmp_path, const char *path, const void *data,
                      size_t len, int *locked)
{
  int result = IO_COMMIT_OK;
  int held = -1;
  if (io_write_all(fd, data, len, tmp_path) != 0 || io_fsync(fd, tmp_path) != 0) {
    const int saved = errno;
    (void)close(fd);
    errno = saved;
    result = IO_COMMIT_WRITE_FAILED;
  } else {
    // the lock goes with the file's open description: a duplicate keeps it
    // once fd is closed
    if (locked != NULL && io_lock(fd, tmp_path, false) == 0) held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (io_close(fd, tmp_path) != 0)
      result = IO_COMMIT_WRITE_FAILED;
    else if (io_rename_at(dir, tmp_path, path) != 0)
      result = IO_COMMIT_RENAME_FAILED;
  }
  if (result != IO_COMMIT_OK) {
    const int saved = errno;  // the failed step's reason, for the caller's message
    if (held >= 0) (void)close(held);
    (void)unlinkat(dir, tmp_path, 0);
    errno = saved;
    if (locked != NULL) *locked = -1;
    return result;
  }
  sync_parent_dir(dir, path);
  if (locked != NULL) *locked = held;
  return IO_COMMIT_OK;
}

int io_open_own(const char *path, int flags, mode_t mode, struct stat *st)
{
  return io_open_own_at(AT_FDCWD, path, flags, mode, st);
}

int io_open_own_at(int dir, const char *path, int flags, mode_t mode, struct stat *st)
{
  int fd = openat(dir, path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    const int saved = errno;
    struct stat lst;
    if (saved == ELOOP && fstatat(dir, path, &lst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(lst.st_mode))
      printf("WARNING: \"%s\" is a symbolic link; torqix does not follow links at its own files\n",
             path);
    errno = saved;
    return -1;
  }
  struct stat own;
  if (fstat(fd, &own) != 0 || !S_ISREG(own.st_mode)) {
    (void)close(fd);
    errno = EINVAL;  // a FIFO, a device, a directory: unreadable here
    return -1;
  }
  // a regular file never blocks; later reads and writes go as usual
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (st != NULL) *st = own;
  return fd;
}

int io_open_regular(const char *path, int flags, mode_t mode, struct stat *st)
{
  return io_open_regular_at(AT_FDCWD, path, flags, mode, st);
}

int io_open_regular_at(int dir, const char *path, int flags, mode_t mode, struct stat *st)
{
  // O_NONBLOCK: an open of a FIFO returns at once (or fails with ENXIO for
  // a writer without a reader) instead of waiting for the other end
  int fd = openat(dir, path, flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == EISDIR || errno == ENXIO) errno = EINVAL;  // there, but no regular file
    return -1;
  }
  struct stat own;
  if (fstat(fd, &own) != 0 || !S_ISREG(own.st_mode)) {
    (void)close(fd);
    errno = EINVAL;
    return -1;
  }
  (void)fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (st != NULL) *st = own;
  return fd;
}

std::string io_beside(const std::string &path, const char *name)
{
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return name;
  return path.substr(0, slash + 1) + name;
}

bool io_link_target(const char *path, std::string *target)
{
  return io_link_target_at(AT_FDCWD, path, target);
}

bool io_link_target_at(int dir, const char *path, std::string *target, std::vector<std::string> *via)
{
  std::string name(path);
  for (int hops = 0; hops <= 40; hops++) {
    struct stat st;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
      *target = name;
      return true;
    }
    if (via != NULL) via->push_back(name);
    std::string to(256, '\0');
    for (;;) {
      ssize_t n = readlinkat(dir, name.c_str(), &to[0], to.size());
      if (n < 0) {
        *target = name;  // gone meanwhile: the caller's open tells
        return true;
      }
      if ((size_t)n < to.size()) {
        to.resize((size_t)n);
        break;
      }
      to.resize(to.size() * 2);
    }
    name = (!to.empty() && to[0] == '/') ? to : io_beside(name, to.c_str());
  }
  errno = ELOOP;
  return false;
}
