// The work file and the add file: the grammar of a work-file line, the check
// of an assignment, reading the next assignment, removing or rewriting a
// finished one, and merging the add file.
#ifndef TORQIX_IO_PARSE_H
#define TORQIX_IO_PARSE_H

#include <cstdio>

#include "include/torqix.h"

// the parser's line buffer: 100 characters and the terminating zero
#define WORKTODO_LINE_MAX 100

// the temporary file through which the work file is rewritten, in the
// folder of the work file's target when the work file is a link
#define WORKTODO_TEMPFILE "__worktodo__.tmp"

// the name an add file is renamed to, beside it, for its merge
#define ADDFILE_TAKEN "__worktodo__.add"

// Beside the shared numbering of include/torqix.h: the work file has other
// hard links and is not used (get_next_assignment, clear_assignment); the
// run ends with status 1.
#define WORKFILE_HARD_LINKED 9

// One parsed work-file line.
typedef struct {
  int base;                  // 10 when the line has no "Base=" column
  unsigned int exp;
  int bit_min;               // 0 .. 254 after parsing
  int bit_max;               // 1 .. 255 after parsing, above bit_min
  char assignment_id[101];   // the identifier column, or empty
  char trailing_text[101];   // the text after bit_max, newline removed
} assignment_t;

// results of parse_worktodo_line
#define PARSE_OK 0
#define PARSE_END_OF_FILE 1
#define PARSE_LINE_TOO_LONG 2
#define PARSE_MISSING_FACTOR_PREFIX 3
#define PARSE_MISSING_BASE_COLUMN 4
#define PARSE_INVALID_FORMAT 5
#define PARSE_INVALID_DATA 6
#define PARSE_BLANK_LINE 7
#define PARSE_COMMENT_LINE 8

// Reads the next line of f and parses it.  line_copy (101 bytes) may be
// null; when given it receives the characters read and *rest_of_line points
// into it: at its start, and on PARSE_OK and PARSE_LINE_TOO_LONG just behind
// the digits of bit_max.
int parse_worktodo_line(FILE *f, assignment_t *assignment, char *line_copy, char **rest_of_line);

// 1 when n is prime, else 0 (exact for every 32-bit n).
int isprime(unsigned int n);

// The reason text printed for a skipped line of the given parse result, or
// null for the results that are not reported.
const char *parse_reason(int parse_result);

// 1 when the assignment can be run, else 0; with verbosity above 0 a refusal
// prints its reason and the assignment it ignores.
int valid_assignment(int base, unsigned int exp, int bit_min, int bit_max, int verbosity);

// The first runnable assignment of the work file (WORKFILE_OK), stored
// through the pointers, its identifier in assignment_id (101 bytes) unless
// that is null; WORKFILE_CANT_OPEN, WORKFILE_NO_VALID_ASSIGNMENT or
// WORKFILE_HARD_LINKED (said so) with nothing stored.  Lines it skips are
// warned about at verbosity above 0.  A symbolic link at the work file's
// name is followed.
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

// One check of the add file: an add file seen at two checks in a row is
// renamed to ADDFILE_TAKEN beside it, appended to the work file from there
// and deleted under that name; a taken file left by an earlier run (a kill
// in the middle of a merge) is merged first.  An add file that is a
// symbolic link is read through it, and the link is what is deleted.
// *addfile_status is the check's state (1: present at the last check and
// not merged yet, else 0).  Returns a WORKFILE_* code; after any but
// WORKFILE_OK the caller stops checking.
int process_add_file(char *workfile, char *addfile, int *addfile_status, int verbosity);

#endif  // TORQIX_IO_PARSE_H
