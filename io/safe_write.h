// Crash-safe file replacement and checked low-level writes.
//
// A file that holds a user's queue or progress is never rewritten in place:
// the new content goes to a temporary file beside it, which is written with
// checked writes, flushed to the disk and then renamed over the old file in
// one step.  Until that rename the old file stays as it was; after it the new
// one is complete.
#ifndef TORQIX_IO_SAFE_WRITE_H
#define TORQIX_IO_SAFE_WRITE_H

#include <cstddef>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>

// The steps that can fail; a fault hook sees each of them before it is done.
enum io_step {
  IO_STEP_CREATE = 1,  // creating the temporary file
  IO_STEP_WRITE,       // one write call
  IO_STEP_FSYNC,       // flushing a file to the disk
  IO_STEP_CLOSE,       // closing a written file
  IO_STEP_RENAME,      // renaming the temporary file over the old one
  IO_STEP_LOCK         // taking the lock of a file that several writers share
};

// Fault injection for tests: when set and it returns non-zero for a step,
// that step fails as if the system had refused it (a write as on a full
// disk).  Null in every normal run.
typedef int (*io_fault_hook_t)(int step, const char *path);
extern io_fault_hook_t io_fault_hook;

// A full disk for tests: when 0 or more, the bytes that io_write_all may
// still store; a write beyond them stores what fits and then fails with
// ENOSPC, as a write that fills the disk does.  -1 (no limit) in every
// normal run.
extern long io_fault_write_room;

// Checked wrappers: 0 on success, -1 with errno set on failure.
int io_write_all(int fd, const void *data, size_t len, const char *path);
int io_fsync(int fd, const char *path);
int io_close(int fd, const char *path);
int io_rename(const char *from, const char *to);
int io_rename_at(int dir, const char *from, const char *to);

// Takes the exclusive advisory lock (flock) of an open file that several
// processes share, waiting while another holds it when `wait` is set, else
// failing at once with EWOULDBLOCK; the system drops it when fd is closed
// or its process dies, so nothing stale stays.  A lock that this process
// holds itself through another descriptor (the same file under another
// name) is never waited for, as it would never come: EDEADLK.  0 when
// locked, else -1 with errno set (ENOLCK and the like on a file system
// without such locks).
int io_lock(int fd, const char *path, bool wait);

// The process that holds an flock on the file open at fd, as the system's
// lock table lists it (matched by the file's device and inode); 0 when the
// table cannot be read or does not name one.
long io_lock_holder(int fd);

// The system's lock table that io_lock_holder reads: "/proc/locks"; a test
// points it elsewhere, at a table of its own or at none.
extern const char *io_lock_table;

// Creates tmp_path for writing, removing a stale file of that name first and
// never following a link planted there.  The new file gets the permission
// bits `mode` (as given, not reduced by the umask) when keep_mode is set, and
// 0666 reduced by the umask otherwise.  Returns the descriptor or -1.
int io_create_temp(const char *tmp_path, mode_t mode, bool keep_mode);
int io_create_temp_at(int dir, const char *tmp_path, mode_t mode, bool keep_mode);

// Results of io_commit_temp.
#define IO_COMMIT_OK 0
#define IO_COMMIT_WRITE_FAILED 1   // a write, the flush to disk or the close failed
#define IO_COMMIT_RENAME_FAILED 2  // the rename failed

// Writes len bytes of data to fd (from io_create_temp), flushes them to the
// disk, closes fd and renames tmp_path over path.  On any failure the
// temporary file is removed and path is left untouched, with errno the
// failed step's.
int io_commit_temp(int fd, const char *tmp_path, const char *path, const void *data, size_t len);

// The same with both names relative to the folder open at `dir` (AT_FDCWD:
// the working directory).  With `locked` not null, the new file is locked
// (flock) before it is renamed into place, and *locked receives a
// descriptor that holds that lock (-1 where the file system has no locks),
// so that the file is never without its holder's lock; -1 on failure.
int io_commit_temp_at(int dir, int fd, const char *tmp_path, const char *path, const void *data,
                      size_t len, int *locked);

// The reason of a failed step for a message: the system's text, but "not a
// regular file" for the EINVAL with which io_open_regular and io_open_own
// refuse a directory, a FIFO or a device.
std::string io_reason(int err);

// Opens a checkpoint file with `flags` (and `mode` for O_CREAT).  A
// symbolic link there is never followed: it is refused with a warning that
// names the file.  Nothing blocks: a FIFO or any other file that is not a
// regular file is refused as unreadable, without a message of its own.
// Returns the descriptor, or -1 with errno set; `st`, when not null,
// receives the status of the opened file.
int io_open_own(const char *path, int flags, mode_t mode, struct stat *st);
int io_open_own_at(int dir, const char *path, int flags, mode_t mode, struct stat *st);

// Opens one of the files that the user names or links: the work file, the
// add file, the results file, the settings file.  A symbolic link is
// followed (with O_CREAT a dangling one creates its target, as appending
// does).  Nothing blocks: a FIFO, a directory or any other file that is not
// a regular file is refused as a file that cannot be opened (errno EINVAL),
// without a message of its own.  Returns the descriptor, or -1 with errno
// set; `st`, when not null, receives the status of the opened file.
int io_open_regular(const char *path, int flags, mode_t mode, struct stat *st);
int io_open_regular_at(int dir, const char *path, int flags, mode_t mode, struct stat *st);

// The name that `path` stands for when symbolic links at its last part are
// followed: path itself when it is no link (or does not exist), else the
// name the last link points at, whether or not that exists.  A file is
// replaced there, beside its target, so that a link to it stays a link.
// False (errno ELOOP) for a loop of links or a chain of more than 40.
bool io_link_target(const char *path, std::string *target);
// The same for a path relative to the folder open at `dir`; the target is
// relative to that folder too (or absolute).  `via`, when not null,
// receives the names of the links on the way, in the same form, path first.
bool io_link_target_at(int dir, const char *path, std::string *target, std::vector<std::string> *via = NULL);

// The name `name` in the folder of `path` ("dir/name", or name alone for a
// path without a folder).
std::string io_beside(const std::string &path, const char *name);

#endif  // TORQIX_IO_SAFE_WRITE_H
