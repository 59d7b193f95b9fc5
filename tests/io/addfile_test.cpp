// The add-file merge: its states, the bytes it appends, its messages and
// what a failed merge leaves behind.
#include <csignal>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "io/parse.h"
#include "io_test_support.h"

using tqtest::exists;
using tqtest::inject;
using iotest::IoTest;
using tqtest::read_file;
using tqtest::write_file;

namespace {

// Both names are relative, so the tests work in the current directory, and the expected messages
// below repeat the same spellings. Being writable arrays, they also convert to a plain char *
// parameter, which a string literal does not.
char WORK[] = "worktodo.txt";
char ADD[] = "worktodo.add";

const char *const NOTICE = iotest::ADD_FILE_NOTICE;

// One call of process_add_file: the status passed in, whether an add file is there, and the status
// and merge expected. The status is what the caller carries from one check to the next: 1 means
// that the last check saw an add file, 0 that no sighting is pending.
struct state_case {
  const char *name;
  int status_before;
  bool add_present;
  int status_after;
  bool merged;
};

// A merge needs two sightings in a row. The first turns 0 into 1 and touches no file; the second
// merges and goes back to 0. Absence from 1 also gives 0, so an earlier sighting does not count
// once the add file has been missing.
const state_case state_cases[] = {
    {"AbsentFrom0", 0, false, 0, false},
    {"AbsentFrom1", 1, false, 0, false},
    {"FirstSighting", 0, true, 1, false},
    {"SecondSighting", 1, true, 0, true},
};

class AddFileState : public IoTest, public ::testing::WithParamInterface<state_case> {};

TEST_P(AddFileState, Transitions)
{
  const state_case &c = GetParam();
  write_file(WORK, "Factor=422057,60,64\n");
  if (c.add_present) write_file(ADD, "Factor=3300019,60,64\n");
  int status = c.status_before;
  EXPECT_EQ(process_add_file(WORK, ADD, &status, 1), WORKFILE_OK);
  EXPECT_EQ(status, c.status_after);
  EXPECT_EQ(read_file(WORK),
            c.merged ? "Factor=422057,60,64\nFactor=3300019,60,64\n" : "Factor=422057,60,64\n");
  // The add file is left waiting after a first sighting and is gone after a merge. Where it was
  // absent, the call must not create it.
  EXPECT_EQ(exists(ADD), c.add_present && !c.merged);
  EXPECT_EQ(console(), "");  // verbosity 1 prints nothing
}

// The name field becomes part of the test name, so it must be unique within its table and hold
// letters, digits and underscores alone, as googletest requires.
INSTANTIATE_TEST_SUITE_P(States, AddFileState, ::testing::ValuesIn(state_cases),
                         [](const ::testing::TestParamInfo<state_case> &i) { return i.param.name; });

// Whole file contents before and after a merge. work_exists tells a missing work file from an
// empty one; both are expected to end up holding just the add file's bytes.
struct merge_case {
  const char *name;
  bool work_exists;
  std::string work;
  std::string add;
  std::string after;
};

// Bytes are copied as they are, carriage returns and comment lines included. One newline goes in
// when a non-empty work file does not end in one; without it the two assignments would fuse into
// "60,64Factor=3300019". An empty add file adds nothing, not even that newline. The 3001 bytes of
// LargeAddFile take more than one 512-byte piece to copy.
const merge_case merge_cases[] = {
    {"Appends", true, "Factor=422057,60,64\n", "Factor=3300019,60,64\r\n// c\n",
     "Factor=422057,60,64\nFactor=3300019,60,64\r\n// c\n"},
    {"NewlineAddedToUnendedLastLine", true, "Factor=422057,60,64", "Factor=3300019,60,64\n",
     "Factor=422057,60,64\nFactor=3300019,60,64\n"},
    {"EmptyAddFileChangesNothing", true, "Factor=422057,60,64", "", "Factor=422057,60,64"},
    {"EmptyWorkFile", true, "", "Factor=3300019,60,64", "Factor=3300019,60,64"},
    {"NoWorkFile", false, "", "Factor=3300019,60,64\n", "Factor=3300019,60,64\n"},
    {"LargeAddFile", true, "// top\n", std::string(3000, 'a') + "\n", "// top\n" + std::string(3000, 'a') + "\n"},
};

class AddFileMerge : public IoTest, public ::testing::WithParamInterface<merge_case> {};

TEST_P(AddFileMerge, Bytes)
{
  const merge_case &c = GetParam();
  if (c.work_exists) write_file(WORK, c.work);
  write_file(ADD, c.add);
  // Starts as if the previous check had seen the add file, so that this single call merges.
  int status = 1;
  EXPECT_EQ(process_add_file(WORK, ADD, &status, 0), WORKFILE_OK);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(WORK), c.after);
  EXPECT_FALSE(exists(ADD));
}

INSTANTIATE_TEST_SUITE_P(Merges, AddFileMerge, ::testing::ValuesIn(merge_cases),
                         [](const ::testing::TestParamInfo<merge_case> &i) { return i.param.name; });

// Walks one status variable through absent, first sighting and merge. The expected texts hold one
// call's lines apiece, so console() has to be read after each call, or the texts would run
// together.
TEST_F(IoTest, AddFileMessagesAtVerbosity2)
{
  write_file(WORK, "");
  int status = 0;
  EXPECT_EQ(process_add_file(WORK, ADD, &status, 2), WORKFILE_OK);
  EXPECT_EQ(console(), "checking for \"worktodo.add\"... not found\n");
  write_file(ADD, "Factor=3300019,60,64\n");
  EXPECT_EQ(process_add_file(WORK, ADD, &status, 2), WORKFILE_OK);
  EXPECT_EQ(console(),
            "checking for \"worktodo.add\"... found!\n"
            "  -> will wait until next check of \"worktodo.add\"\n");
  EXPECT_EQ(process_add_file(WORK, ADD, &status, 2), WORKFILE_OK);
  EXPECT_EQ(console(),
            "checking for \"worktodo.add\"... found!\n"
            "  -> adding \"worktodo.add\" to \"worktodo.txt\" now\n");
  EXPECT_EQ(read_file(WORK), "Factor=3300019,60,64\n");
}

// Removing the add file between two checks resets the wait. The third call therefore counts as a
// first sighting: the status becomes 1 and the new file is not yet merged, although it is the
// second time that an add file was seen.
TEST_F(IoTest, AddFileGoneAtSecondCheckIsNotMerged)
{
  write_file(WORK, "Factor=422057,60,64\n");
  write_file(ADD, "Factor=3300019,60,64\n");
  int status = 0;
  EXPECT_EQ(process_add_file(WORK, ADD, &status, 0), WORKFILE_OK);
  ASSERT_EQ(remove(ADD), 0);
  EXPECT_EQ(process_add_file(WORK, ADD, &status, 0), WORKFILE_OK);
  EXPECT_EQ(status, 0);
  write_file(ADD, "Factor=3300019,60,64\n");
  EXPECT_EQ(process_add_file(WORK, ADD, &status, 0), WORKFILE_OK);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(read_file(WORK), "Factor=422057,60,64\n");
}

// A failed merge prints its warning and the notice, keeps the add file and
// leaves the work file exactly as it was, with no temporary file behind:
// the new queue goes through the temporary file and replaces the old one
// only in its last step.
struct failure_case {
  const char *name;
  int step;  // 0: no injection
  // Which occurrence of the step fails, counted from 1.
  int nth;
  // Leaves the newline off the work file's last line, so that the merge has a newline of its own
  // to add.
  bool work_file_unended;
  int code;
  const char *warning;
};

// The rows walk through the merge in order: create the temporary file, write, fsync, close,
// rename. The same code and warning are expected wherever it breaks, and the warning names the
// work file, not the temporary one.
const failure_case failure_cases[] = {
    {"CreateTempFile", IO_STEP_CREATE, 1, false, WORKFILE_WRITE_ERROR,
     "WARNING: process_add_file() could not write to \"worktodo.txt\"\n"},
    {"FirstWrite", IO_STEP_WRITE, 1, false, WORKFILE_WRITE_ERROR,
     "WARNING: process_add_file() could not write to \"worktodo.txt\"\n"},
    {"WriteAfterAddedNewline", IO_STEP_WRITE, 1, true, WORKFILE_WRITE_ERROR,
     "WARNING: process_add_file() could not write to \"worktodo.txt\"\n"},
    {"Fsync", IO_STEP_FSYNC, 1, false, WORKFILE_WRITE_ERROR,
     "WARNING: process_add_file() could not write to \"worktodo.txt\"\n"},
    {"Close", IO_STEP_CLOSE, 1, true, WORKFILE_WRITE_ERROR,
     "WARNING: process_add_file() could not write to \"worktodo.txt\"\n"},
    {"Rename", IO_STEP_RENAME, 1, true, WORKFILE_WRITE_ERROR,
     "WARNING: process_add_file() could not write to \"worktodo.txt\"\n"},
};

class AddFileFailure : public IoTest, public ::testing::WithParamInterface<failure_case> {};

TEST_P(AddFileFailure, NothingLost)
{
  const failure_case &c = GetParam();
  const std::string work = c.work_file_unended ? "Factor=422057,60,64" : "Factor=422057,60,64\n";
  // The 1501 bytes split into 512, 512 and 477.
  const std::string add = std::string(1500, 'x') + "\n";  // three pieces of 512 bytes
  write_file(WORK, work);
  write_file(ADD, add);
  inject(c.step, c.nth);
  int status = 1;
  EXPECT_EQ(process_add_file(WORK, ADD, &status, 0), c.code);
  // Taken off as soon as the call returns, so the injected fault is confined to the merge.
  io_fault_hook = NULL;
  // A failed merge also resets the status. As the add file is still there, the next check is a
  // first sighting again and the one after it retries the merge.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(WORK), work);
  EXPECT_EQ(read_file(ADD), add);
  EXPECT_FALSE(exists(WORKTODO_TEMPFILE));
  EXPECT_EQ(console(), std::string(c.warning) + NOTICE);
}

INSTANTIATE_TEST_SUITE_P(Failures, AddFileFailure, ::testing::ValuesIn(failure_cases),
                         [](const ::testing::TestParamInfo<failure_case> &i) { return i.param.name; });

// A kill at any step of a merge leaves the old queue or the new one, never a
// cut line: a cut line can be another valid assignment ("...,1,64" cut to
// "...,1,6").  When the old queue stays, so does the add file, and the next
// start merges it.  The merge runs in a child that kills itself at the step.
TEST_F(IoTest, AddFileKillAtAnyStepLeavesOldOrNewQueue)
{
  // Static, because a lambda without captures, the kind that converts to a plain function pointer,
  // can still use static variables. The child gets its own copy at the fork, so its counting does
  // not reach the parent.
  static int kill_step, kill_nth, seen;
  struct kill_point {
    const char *name;
    int step, nth;
  };
  const kill_point points[] = {{"create", IO_STEP_CREATE, 1}, {"first write", IO_STEP_WRITE, 1},
                               {"second write", IO_STEP_WRITE, 2}, {"fsync", IO_STEP_FSYNC, 1},
                               {"close", IO_STEP_CLOSE, 1},        {"rename", IO_STEP_RENAME, 1}};
  const std::string work = "Factor=422057,60,64\n";
  std::string add;
  // These 40 lines make 1270 bytes, more than two pieces of 512, so the "second write" point is
  // reached. They end in "1,64", the ending whose cut form would pass for another assignment.
  for (int i = 0; i < 40; i++) add += "Factor=N" + std::to_string(i) + ",Base=-97,147401,1,64\n";
  for (const kill_point &k : points) {
    SCOPED_TRACE(k.name);
    write_file(WORK, work);
    write_file(ADD, add);
    kill_step = k.step;
    kill_nth = k.nth;
    seen = 0;
    // Empties the stdio buffers before the fork; otherwise the child would inherit pending text
    // and could print it a second time.
    fflush(NULL);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Counts just the calls for the chosen step and kills the process at the wanted one. SIGKILL
      // cannot be caught, so no handler or cleanup code runs, as in a real kill. Returning 0 lets
      // the step go ahead.
      io_fault_hook = [](int step, const char *) -> int {
        if (step == kill_step && ++seen == kill_nth) raise(SIGKILL);
        return 0;
      };
      int status = 1;
      // Passes the merge's result to the parent as the exit status. _exit skips the exit handlers
      // and stdio flushing, and keeps the child from going on with the remaining tests.
      _exit(process_add_file(WORK, ADD, &status, 0));
    }
    int wait_status = 0;
    ASSERT_EQ(waitpid(pid, &wait_status, 0), pid);
    const std::string after = read_file(WORK);
    EXPECT_TRUE(after == work || after == work + add) << after;
    if (after == work) {
      EXPECT_EQ(read_file(ADD), add);
    }
    if (WIFEXITED(wait_status)) {  // the step never came: the merge is done
      EXPECT_EQ(WEXITSTATUS(wait_status), WORKFILE_OK);
      EXPECT_EQ(after, work + add);
      EXPECT_FALSE(exists(ADD));
    }
  }
}

// An add file that is the work file under another name is never merged:
// that would append the queue to itself, and the removal of the add file
// could delete the queue.  A link either way is refused as a link.
TEST_F(IoTest, AddFileThatIsTheWorkFile)
{
  // hard_link decides first; add_is_link matters just for symbolic links and tells which of the
  // two names is the link.
  struct same_case {
    const char *name;
    bool hard_link, add_is_link;
    int code;
    std::string console;
  };
  // A link in place of the add file is a read error, whereas a hard link or a link in place of the
  // work file counts as a work file that cannot be opened. The two symbolic links print an extra
  // warning about the link before the usual one.
  const same_case cases[] = {
      {"hard link", true, false, WORKFILE_CANT_OPEN_WORKFILE,
       std::string("WARNING: process_add_file(): \"worktodo.add\" is the same file as \"worktodo.txt\"\n") +
           NOTICE},
      {"worktodo.add -> worktodo.txt", false, true, WORKFILE_READ_ERROR,
       std::string("WARNING: \"worktodo.add\" is a symbolic link; torqix does not follow links at its own "
                   "files\n"
                   "WARNING: process_add_file() could not read from \"worktodo.add\"\n") +
           NOTICE},
      {"worktodo.txt -> worktodo.add", false, false, WORKFILE_CANT_OPEN_WORKFILE,
       std::string("WARNING: \"worktodo.txt\" is a symbolic link; torqix does not follow links at its own "
                   "files\n"
                   "WARNING: process_add_file() could not open \"worktodo.txt\"\n") +
           NOTICE},
  };
  const std::string queue = "Factor=422057,60,64\nFactor=3300019,60,64\n";
  for (const same_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Both names must be free before the pair is built: link() and symlink() fail on an existing
    // name, and writing through a link left by the previous case would land in the other file.
    remove(WORK);
    remove(ADD);
    // Picks the name that holds the data. The hard link and "worktodo.add -> worktodo.txt" cases
    // put the queue in the work file; the last case puts it in the add file and makes the work
    // file the link.
    const char *real = c.hard_link || c.add_is_link ? WORK : ADD;
    const char *other = real == WORK ? ADD : WORK;
    write_file(real, queue);
    ASSERT_EQ(c.hard_link ? link(real, other) : symlink(real, other), 0);
    int status = 1;
    EXPECT_EQ(process_add_file(WORK, ADD, &status, 0), c.code);
    EXPECT_EQ(console(), c.console);
    EXPECT_EQ(read_file(real), queue);
    EXPECT_TRUE(exists(WORK));
    EXPECT_TRUE(exists(ADD));
    EXPECT_FALSE(exists(WORKTODO_TEMPFILE));
  }
}

// Fails at the work file itself, before anything of the add file is taken over, so the assignment
// waiting there has to survive.
TEST_F(IoTest, AddFileWorkFileCannotBeOpened)
{
  ASSERT_EQ(mkdir(WORK, 0755), 0);  // a directory cannot be appended to
  write_file(ADD, "Factor=3300019,60,64\n");
  int status = 1;
  EXPECT_EQ(process_add_file(WORK, ADD, &status, 0), WORKFILE_CANT_OPEN_WORKFILE);
  EXPECT_EQ(console(), std::string("WARNING: process_add_file() could not open \"worktodo.txt\"\n") +
                           NOTICE);
  EXPECT_EQ(read_file(ADD), "Factor=3300019,60,64\n");
}

// A failing read must not pass for the end of an empty add file, which would be reported as a
// successful merge.
TEST_F(IoTest, AddFileCannotBeRead)
{
  write_file(WORK, "Factor=422057,60,64\n");
  ASSERT_EQ(mkdir(ADD, 0755), 0);  // opens, but reading it fails
  int status = 1;
  EXPECT_EQ(process_add_file(WORK, ADD, &status, 0), WORKFILE_READ_ERROR);
  EXPECT_EQ(console(), std::string("WARNING: process_add_file() could not read from \"worktodo.add\"\n") +
                           NOTICE);
  EXPECT_EQ(read_file(WORK), "Factor=422057,60,64\n");
}

}  // namespace
