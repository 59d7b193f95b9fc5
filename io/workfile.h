// The work file and the add file: reading the next assignment, removing or
// rewriting a finished one, and merging the add file.  Every call opens the
// files anew and closes them before it returns; links at their names are
// followed.
#ifndef TORQIX_IO_WORKFILE_H
#define TORQIX_IO_WORKFILE_H

#include <string>

#include "include/torqix.h"

// the temporary file through which the work file is rewritten, in the
// folder of the work file's target when the work file is a link; a target
// of another name than worktodo.txt has one named for it (see
// work_file_own_name)
#define WORKTODO_TEMPFILE "__worktodo__.tmp"

// The name of torqix's own file of kind `kind` ("tmp", "lock") that belongs
// to the queue `target` (the work file's name with its links followed, as
// io_link_target finds it),
// beside it: "__worktodo__.<kind>" for a target named worktodo.txt,
// "__worktodo__.<name>.<kind>" for a target of any other name, so that two
// queues in one folder never share one.
std::string work_file_own_name(const std::string &target, const char *kind);

// the name an add file is renamed to, beside it, for its merge
#define ADDFILE_TAKEN "__worktodo__.add"

// Beside the shared numbering of include/torqix.h: the work file has other
// hard links and is not used (get_next_assignment, clear_assignment); the
// run ends with status 1.
#define WORKFILE_HARD_LINKED 9
// Beside it too: the run's queue was replaced while it ran, and another
// torqix holds the new file (get_next_assignment, clear_assignment,
// process_add_file; said so); the run ends with status 1.
#define WORKFILE_QUEUE_HELD 10

// Where the run's queue is: its folder, opened once (`dir`), the queue's
// name in it (`base`), and the folder as the messages show it (the
// `shown_folder` prefix, "" for the working directory).
struct queue_place {
  int dir = -1;
  std::string base;
  std::string shown_folder;
};

// Makes `q` the queue of the work file `workfile` for the rest of the run:
// every read, rewrite and merge of that work file goes there, to the folder
// it was found in and the name it had there, with links at that name
// followed (a queue renamed and linked back is followed), whatever links
// on the way to it point at later.  `locked` is a descriptor of the queue
// file holding its flock (-1 for none): every rewrite hands the lock on to
// the new file; should another file come in the queue's place (a fetch
// script renames a new queue in), its lock is taken, and a file that
// another torqix holds is refused (WORKFILE_QUEUE_HELD).
void work_file_pin(const char *workfile, const queue_place &q, int locked);
// The work file's name is looked up anew at every call again (tests).
void work_file_unpin(void);

// The first runnable assignment of the work file (WORKFILE_OK), stored
// through the pointers, its identifier in assignment_id (101 bytes) unless
// that is null; WORKFILE_CANT_OPEN, WORKFILE_NO_VALID_ASSIGNMENT or
// WORKFILE_HARD_LINKED or WORKFILE_QUEUE_HELD (said so) with nothing
// stored.  Lines it skips are warned about at verbosity above 0.  A
// symbolic link at the work file's name is followed.  After
// WORKFILE_CANT_OPEN, workfile_failure() gives the file and the reason and
// workfile_missing() tells whether there is no such file (a dangling link
// included), the normal end of the work; a file that is there but cannot be
// read (a directory, a loop of links, another user's file, a failed read)
// is not.
int get_next_assignment(char *workfile, int *base, unsigned int *exp, int *bit_min, int *bit_max,
                        char *assignment_id, int verbosity);

// Removes the first line of the assignment from the work file, with the
// comment and blank lines above it that belong to it; or, when
// bit_min < bit_min_new < bit_max, rewrites that line with bit_min_new as its
// lower bit level.  The work file is replaced in one rename (its target,
// with the temporary file beside it, when it is a symbolic link).  Returns
// a WORKFILE_* code.
int clear_assignment(char *workfile, int base, unsigned int exp, int bit_min, int bit_max,
                     int bit_min_new);

// Why the last get_next_assignment or clear_assignment failed, for the
// caller's message: the file and the system's reason ("\"<file>\":
// <reason>"), or empty where the code says all (no matching line, a work
// file with other hard links).
const char *workfile_failure(void);
bool workfile_missing(void);

// Does the work file still hold the line of the assignment (base, exp,
// bit_min, bit_max)?  1 yes, 0 no, -1 when it cannot be read.
int work_file_holds(char *workfile, int base, unsigned int exp, int bit_min, int bit_max);

// One check of the add file: an add file seen at two checks in a row is
// renamed to ADDFILE_TAKEN beside it, appended to the work file from there
// and deleted under that name; a taken file left by an earlier run (a kill
// in the middle of a merge) is merged first.  An add file that is a
// symbolic link is read through it, and the link is what is deleted.
// *addfile_status is the check's state (1: present at the last check and
// not merged yet, else 0).  Returns a WORKFILE_* code; after any but
// WORKFILE_OK the caller stops checking.
int process_add_file(char *workfile, char *addfile, int *addfile_status, int verbosity);

// Did a check of the add file fail in this run (warned, and the add file's
// lines left where the next start finds them)?  The run then ends with
// status 1.
bool add_file_failed(void);

#endif  // TORQIX_IO_WORKFILE_H
