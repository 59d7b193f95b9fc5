// The add-file merge: its states, the bytes it appends, its messages and
// what a failed merge leaves behind.
#include <string>

#include "io/parse.h"
#include "io_test_support.h"

using iotest::exists;
using iotest::inject;
using iotest::IoTest;
using iotest::read_file;
using iotest::write_file;

namespace {

char WORK[] = "worktodo.txt";
char ADD[] = "worktodo.add";

const char NOTICE[] = "         Disabled worktodo.add feature until restart of torqix!\n";

struct state_case {
  const char *name;
  int status_before;
  bool add_present;
  int status_after;
  bool merged;
};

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
  EXPECT_EQ(exists(ADD), c.add_present && !c.merged);
  EXPECT_EQ(console(), "");  // verbosity 1 prints nothing
}

INSTANTIATE_TEST_SUITE_P(States, AddFileState, ::testing::ValuesIn(state_cases),
                         [](const ::testing::TestParamInfo<state_case> &i) { return i.param.name; });

struct merge_case {
  const char *name;
  bool work_exists;
  std::string work;
  std::string add;
  std::string after;
};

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
  int status = 1;
  EXPECT_EQ(process_add_file(WORK, ADD, &status, 0), WORKFILE_OK);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(WORK), c.after);
  EXPECT_FALSE(exists(ADD));
}

INSTANTIATE_TEST_SUITE_P(Merges, AddFileMerge, ::testing::ValuesIn(merge_cases),
                         [](const ::testing::TestParamInfo<merge_case> &i) { return i.param.name; });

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
// leaves the work file exactly as it was (a partial append is undone).
struct failure_case {
  const char *name;
  int step;  // 0: no injection
  int nth;
  bool work_file_unended;
  int code;
  const char *warning;
};

const failure_case failure_cases[] = {
    {"FirstWrite", IO_STEP_WRITE, 1, false, WORKFILE_WRITE_ERROR,
     "WARNING: process_add_file() could not write to \"worktodo.txt\"\n"},
    {"SecondWrite", IO_STEP_WRITE, 2, false, WORKFILE_WRITE_ERROR,
     "WARNING: process_add_file() could not write to \"worktodo.txt\"\n"},
    {"WriteAfterAddedNewline", IO_STEP_WRITE, 2, true, WORKFILE_WRITE_ERROR,
     "WARNING: process_add_file() could not write to \"worktodo.txt\"\n"},
    {"Fsync", IO_STEP_FSYNC, 1, false, WORKFILE_WRITE_ERROR,
     "WARNING: process_add_file() could not write to \"worktodo.txt\"\n"},
    {"Close", IO_STEP_CLOSE, 1, true, WORKFILE_WRITE_ERROR,
     "WARNING: process_add_file() could not write to \"worktodo.txt\"\n"},
};

class AddFileFailure : public IoTest, public ::testing::WithParamInterface<failure_case> {};

TEST_P(AddFileFailure, NothingLost)
{
  const failure_case &c = GetParam();
  const std::string work = c.work_file_unended ? "Factor=422057,60,64" : "Factor=422057,60,64\n";
  const std::string add = std::string(1500, 'x') + "\n";  // three pieces of 512 bytes
  write_file(WORK, work);
  write_file(ADD, add);
  inject(c.step, c.nth);
  int status = 1;
  EXPECT_EQ(process_add_file(WORK, ADD, &status, 0), c.code);
  io_fault_hook = NULL;
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(WORK), work);
  EXPECT_EQ(read_file(ADD), add);
  EXPECT_EQ(console(), std::string(c.warning) + NOTICE);
}

INSTANTIATE_TEST_SUITE_P(Failures, AddFileFailure, ::testing::ValuesIn(failure_cases),
                         [](const ::testing::TestParamInfo<failure_case> &i) { return i.param.name; });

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
