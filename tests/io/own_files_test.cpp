// The program's own files (work file, add file, results file, settings file,
// checkpoint) behind a symbolic link, with other hard links, or as a FIFO.
// A link that the user made at the work file, the add file or the results
// file is followed, as a plain open follows it: the results are appended
// through it, the add file is read through it and the link is
// removed after the merge, and the work file's target is rewritten in place
// of the link (the temporary file beside the target), so the link stays and
// the queue never splits.  A work file with other hard links is refused
// with a message that says why.  A link at a checkpoint name is refused and
// replaced.  A FIFO counts as a file that cannot be opened, with the usual
// messages, and never blocks the run.
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/checkpoint.h"
#include "io/output.h"
#include "io/read_config.h"
#include "io/workfile.h"
#include "io_test_support.h"

using tqtest::exists;
using iotest::IoTest;
using iotest::new_mystuff;
using tqtest::read_file;
using tqtest::write_file;

namespace {

char WORK[] = "worktodo.txt";
char ADD[] = "worktodo.add";
const char CKP[] = "R_10_422057.ckp";
const char INI[] = "torqix.ini";
const char QUEUE[] = "Factor=422057,60,64\nFactor=3300019,60,64\n";
const char ADDED[] = "Factor=60000359,60,64\n";
// the queue after clear_first()
const char QUEUE_REWRITTEN[] = "Factor=base=10,422057,62,64\nFactor=3300019,60,64\n";
// a valid checkpoint of the stage 2^60 to 2^61 of R[10]422057
const char CHECKPOINT[] = "R base=10 422057 60 61 4620 0.21: 17 0 6A1D0C50";
const char *const NOTICE = iotest::ADD_FILE_NOTICE;
const char RESULT[] = "no factor for R[10]422057 from 2^60 to 2^61 [torqix 0.21 64bit_mul32]\n";
const std::string HARD_LINKS =
    "ERROR: \"worktodo.txt\" has other hard links; torqix does not use it, as its rewrite would leave "
    "the old queue under the other names\n";

std::string link_warning(const char *name)
{
  return std::string("WARNING: \"") + name + "\" is a symbolic link; torqix does not follow links at its own files\n";
}

const std::string results_warning = "WARNING: could not write to the results file \"results.txt\"!\n"
                                    "         \"results.txt\": not a regular file\n";

int next_assignment()
{
  int base, bit_min, bit_max;
  unsigned int exp;
  return get_next_assignment(WORK, &base, &exp, &bit_min, &bit_max, NULL, 1);
}

int clear_first()
{
  return clear_assignment(WORK, 10, 422057, 60, 64, 62);
}

int merge()
{
  int status = 1;  // the add file was seen at the check before
  return process_add_file(WORK, ADD, &status, 0);
}

int read_checkpoint()
{
  int cls, factors;
  return checkpoint_read(10, 422057, 60, 61, &cls, &factors);
}

int read_settings()
{
  int v = 0;
  return my_read_int(INI, "SievePrimes", &v);
}

// The result line of a stage in normal work; 1 when its results-file write
// failed.
int result_line()
{
  results_write_failed_take();
  auto m = new_mystuff();
  m->mode = RUN_MODE_NORMAL;
  m->base = 10;
  m->exp = 422057;
  m->bit_min = 60;
  m->stage_bit_max = 61;
  strcpy(m->kernel_name, "64bit_mul32");
  strcpy(m->resultfile, "results.txt");
  print_result_line(m.get(), 0);
  return results_write_failed_take();
}

bool is_link(const char *name)
{
  struct stat st;
  return lstat(name, &st) == 0 && S_ISLNK(st.st_mode);
}

// A fresh work file and add file, but for the one about to be planted.
void plant_others(const char *planted)
{
  remove(WORK);
  remove(ADD);
  if (planted != WORK) write_file(WORK, QUEUE);
  if (planted != ADD) write_file(ADD, ADDED);
}

struct own_file_case {
  const char *name;
  const char *planted;  // the file that is a FIFO or a link
  std::function<int()> run;
  int result;
  std::string console;
};

const own_file_case fifo_cases[] = {
    {"next assignment", WORK, next_assignment, WORKFILE_CANT_OPEN, "Can't open workfile worktodo.txt\n"},
    {"rewrite", WORK, clear_first, WORKFILE_CANT_OPEN_WORKFILE, ""},
    {"merge into it", WORK, merge, WORKFILE_CANT_OPEN_WORKFILE,
     std::string("WARNING: process_add_file() could not open \"worktodo.txt\"\n") + NOTICE},
    {"merge from it", ADD, merge, WORKFILE_READ_ERROR,
     std::string("WARNING: process_add_file() could not read from \"worktodo.add\"\n") + NOTICE},
    {"checkpoint", CKP, read_checkpoint, 0, ""},
    {"results file", "results.txt", result_line, 1, RESULT + results_warning},
    // every key then counts as missing: the settings take their defaults
    {"settings file", INI, read_settings, 1, ""},
};

// With nobody at the other end, an open of a FIFO waits for ever; the alarm
// ends the test binary should any of them block.
TEST_F(IoTest, FifoAtAnOwnFileNeverBlocks)
{
  for (bool with_reader : {false, true}) {
    for (const own_file_case &c : fifo_cases) {
      SCOPED_TRACE(std::string(c.name) + (with_reader ? ", a reader at the FIFO" : ""));
      plant_others(c.planted);
      ASSERT_EQ(mkfifo(c.planted, 0644), 0);
      int reader = with_reader ? open(c.planted, O_RDONLY | O_NONBLOCK) : -1;
      alarm(60);
      EXPECT_EQ(c.run(), c.result);
      alarm(0);
      if (reader >= 0) close(reader);
      EXPECT_EQ(console(), c.console);
      if (c.planted != WORK) {
        EXPECT_EQ(read_file(WORK), QUEUE);
      }
      EXPECT_TRUE(exists(c.planted)) << "the FIFO was removed";
      remove(c.planted);
    }
  }
}

// results.txt as a link (into a synced or shared folder): the lines are
// appended to the file it points at, and a dangling link creates it, as
// appending does.  The link stays.
TEST_F(IoTest, ResultsAreAppendedThroughALink)
{
  ASSERT_EQ(mkdir("synced", 0755), 0);
  for (bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling" : "to a file");
    remove("synced/results.txt");
    remove("results.txt");
    if (!dangling) write_file("synced/results.txt", "an earlier line\n");
    ASSERT_EQ(symlink("synced/results.txt", "results.txt"), 0);
    EXPECT_EQ(result_line(), 0);
    EXPECT_EQ(console(), RESULT);
    EXPECT_EQ(read_file("synced/results.txt"), std::string(dangling ? "" : "an earlier line\n") + RESULT);
    EXPECT_TRUE(is_link("results.txt"));
  }
}

// worktodo.add as a link: read through it, merged, and the link removed;
// the file it points at is left as it is.  A dangling link is no add file.
TEST_F(IoTest, AddFileIsReadThroughALinkAndTheLinkRemoved)
{
  ASSERT_EQ(mkdir("elsewhere", 0755), 0);
  write_file(WORK, QUEUE);
  write_file("elsewhere/new.txt", ADDED);
  ASSERT_EQ(symlink("elsewhere/new.txt", ADD), 0);
  int status = 0;
  EXPECT_EQ(process_add_file(WORK, ADD, &status, 0), WORKFILE_OK);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(process_add_file(WORK, ADD, &status, 0), WORKFILE_OK);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(WORK), std::string(QUEUE) + ADDED);
  EXPECT_FALSE(exists(ADD));
  EXPECT_FALSE(exists(ADDFILE_TAKEN));
  EXPECT_EQ(read_file("elsewhere/new.txt"), ADDED);
  EXPECT_EQ(console(), "");

  ASSERT_EQ(symlink("elsewhere/nowhere.txt", ADD), 0);
  status = 1;
  EXPECT_EQ(process_add_file(WORK, ADD, &status, 2), WORKFILE_OK);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(console(), "checking for \"worktodo.add\"... not found\n");
  EXPECT_TRUE(is_link(ADD));
  EXPECT_EQ(read_file(WORK), std::string(QUEUE) + ADDED);
}

// The path of every temporary file created.
std::string created;
int note_created(int step, const char *path)
{
  if (step == IO_STEP_CREATE) created += std::string(path) + ";";
  return 0;
}

// worktodo.txt as a link, also a chain of relative links: read through it;
// a rewrite and a merge write the temporary file in the target's folder and
// rename it over the target, so the link stays a link and there is one
// queue.
TEST_F(IoTest, LinkedWorkFileIsRewrittenAtItsTarget)
{
  ASSERT_EQ(mkdir("elsewhere", 0755), 0);
  struct link_case {
    const char *name;
    std::vector<std::pair<const char *, const char *>> links;  // (name, points at)
  };
  const link_case cases[] = {
      {"one link", {{WORK, "elsewhere/queue.txt"}}},
      {"a chain of relative links", {{"elsewhere/link", "queue.txt"}, {WORK, "elsewhere/link"}}},
  };
  for (const link_case &c : cases) {
    SCOPED_TRACE(c.name);
    remove(WORK);
    remove("elsewhere/link");
    write_file("elsewhere/queue.txt", QUEUE);
    ASSERT_EQ(chmod("elsewhere/queue.txt", 0640), 0);
    for (const auto &l : c.links) ASSERT_EQ(symlink(l.second, l.first), 0);
    write_file(ADD, ADDED);
    EXPECT_EQ(next_assignment(), WORKFILE_OK);
    created.clear();
    io_fault_hook = note_created;
    EXPECT_EQ(clear_first(), WORKFILE_OK);
    EXPECT_EQ(merge(), WORKFILE_OK);
    io_fault_hook = NULL;
    EXPECT_EQ(created, "elsewhere/__worktodo__.queue.txt.tmp;elsewhere/__worktodo__.queue.txt.tmp;");
    EXPECT_EQ(read_file("elsewhere/queue.txt"), std::string(QUEUE_REWRITTEN) + ADDED);
    EXPECT_TRUE(is_link(WORK));
    EXPECT_FALSE(exists(WORKTODO_TEMPFILE));
    EXPECT_FALSE(exists("elsewhere/__worktodo__.queue.txt.tmp"));
    struct stat st;
    ASSERT_EQ(stat("elsewhere/queue.txt", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u) << "the target keeps its permissions";
    EXPECT_EQ(console(), "");
  }
}

// A dangling link at worktodo.txt is a missing work file: nothing to read,
// and a merge makes the queue at the link's target.  A loop of links cannot
// be opened.
TEST_F(IoTest, DanglingOrLoopingWorkFileLink)
{
  ASSERT_EQ(mkdir("elsewhere", 0755), 0);
  ASSERT_EQ(symlink("elsewhere/queue.txt", WORK), 0);
  EXPECT_EQ(next_assignment(), WORKFILE_CANT_OPEN);
  EXPECT_EQ(console(), "Can't open workfile worktodo.txt\n");
  write_file(ADD, ADDED);
  EXPECT_EQ(merge(), WORKFILE_OK);
  EXPECT_EQ(read_file("elsewhere/queue.txt"), ADDED);
  EXPECT_TRUE(is_link(WORK));
  EXPECT_EQ(next_assignment(), WORKFILE_OK);

  remove(WORK);
  ASSERT_EQ(symlink(WORK, WORK), 0);
  EXPECT_EQ(next_assignment(), WORKFILE_CANT_OPEN);
  EXPECT_EQ(clear_first(), WORKFILE_CANT_OPEN_WORKFILE);
  write_file(ADD, ADDED);
  EXPECT_EQ(merge(), WORKFILE_CANT_OPEN_WORKFILE);
  EXPECT_EQ(console(), std::string("Can't open workfile worktodo.txt\n") +
                           "WARNING: process_add_file() could not open \"worktodo.txt\"\n" + NOTICE);
  EXPECT_EQ(read_file(ADD), ADDED);
}

// A link at a checkpoint name is refused with a warning; the checkpoint is
// the program's own scratch file, and a write replaces the link by the new
// checkpoint, never writing through it.
TEST_F(IoTest, LinkAtACheckpointIsRefusedAndReplaced)
{
  ASSERT_EQ(mkdir("elsewhere", 0755), 0);
  for (bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "dangling" : "to a file");
    remove(CKP);
    remove("elsewhere/ckp");
    if (!dangling) write_file("elsewhere/ckp", CHECKPOINT);
    ASSERT_EQ(symlink("elsewhere/ckp", CKP), 0);
    EXPECT_EQ(read_checkpoint(), 0);
    EXPECT_EQ(console(), link_warning(CKP));
    EXPECT_EQ(read_file("elsewhere/ckp"), dangling ? "<missing>" : CHECKPOINT);
    EXPECT_TRUE(is_link(CKP));
  }
  write_file("elsewhere/ckp", "precious");
  checkpoint_write(10, 422057, 60, 61, 17, 0);
  EXPECT_EQ(read_file("elsewhere/ckp"), "precious");
  EXPECT_EQ(read_file(CKP), CHECKPOINT);
  EXPECT_FALSE(is_link(CKP));
  EXPECT_EQ(console(), "");
}

// A work file with other hard links would split at its first rewrite (the
// new queue is renamed over one name only): it is refused at every use,
// with a message that says why, also behind a symbolic link; the reader's
// and the rewriter's own code ends the run with status 1.
TEST_F(IoTest, WorkFileWithOtherHardLinksIsRefused)
{
  for (bool through_link : {false, true}) {
    SCOPED_TRACE(through_link ? "behind a symbolic link" : "the work file itself");
    remove(WORK);
    remove("other.txt");
    remove("target.txt");
    write_file("other.txt", QUEUE);
    ASSERT_EQ(link("other.txt", through_link ? "target.txt" : WORK), 0);
    if (through_link) {
      ASSERT_EQ(symlink("target.txt", WORK), 0);
    }
    write_file(ADD, ADDED);
    EXPECT_EQ(next_assignment(), WORKFILE_HARD_LINKED);
    EXPECT_EQ(console(), HARD_LINKS);
    EXPECT_EQ(clear_first(), WORKFILE_HARD_LINKED);
    EXPECT_EQ(console(), HARD_LINKS);
    EXPECT_EQ(merge(), WORKFILE_CANT_OPEN_WORKFILE);
    EXPECT_EQ(console(), HARD_LINKS + NOTICE);
    EXPECT_EQ(read_file("other.txt"), QUEUE);
    EXPECT_EQ(read_file(WORK), QUEUE);
    EXPECT_EQ(read_file(ADD), ADDED);
    EXPECT_FALSE(exists(ADDFILE_TAKEN));
  }
}

}  // namespace
