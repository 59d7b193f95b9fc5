// The locks of a run: one torqix at a time works in a folder, as two would
// take the same assignment, write its results twice and share the
// checkpoint and temporary files; and one torqix at a time works on a
// queue, which folders can share through links at their worktodo.txt.
#ifndef TORQIX_IO_FOLDER_LOCK_H
#define TORQIX_IO_FOLDER_LOCK_H

// The folder's lock file, torqix's own: it holds the process id of the
// torqix that runs there.  The lock is an flock on it, which the system
// drops when its holder ends in any way, kill -9 included, so a stale file
// never keeps a later start out.  The file must stay while torqix runs: a
// new one made in its place is a lock nobody holds.
#define FOLDER_LOCK_FILE "torqix.lock"

// Takes the folder's lock for the rest of the process.  Returns 0 when this
// process holds it, or when the folder cannot hold one (a read-only file
// system, a file system without locks: warned, a second torqix there would
// not be noticed); 1 when another process holds it (said so, with its
// process id when the system or the file tells it), or when its lock file
// is there but cannot be opened, or cannot be made (said so, with the
// reason), and nothing else has been touched.  A lock file that this
// process makes, or finds of its own, is readable for every user.
int take_folder_lock(void);

// Takes the locks of the queue that `workfile` stands for through any links
// for the rest of the process: its lock file (work_file_own_name(target,
// "lock") beside the target, which stays the same across the queue's
// rewrites) and an flock on the queue file itself, which every rewrite
// hands on to the new file, so that a queue renamed or reached through a
// link made later is still this process's.  Returns as take_folder_lock
// does; a second torqix whose work file is, through any links, a queue that
// a running torqix holds is refused with the queue's name and the holder's
// id.
int take_queue_lock(const char *workfile);

// The locks of normal work: the folder's and, when workfile is not null
// (work from the work file), its queue's, taken together: a start that is
// refused by either touches no file.  The queue is then the run's for good
// (work_file_pin): its folder and its name there as they are now, whatever
// a link on the way to it points at later.  Returns as take_folder_lock
// does.
int take_run_locks(const char *workfile);

#endif  // TORQIX_IO_FOLDER_LOCK_H
