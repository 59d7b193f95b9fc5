// The program's own files (work file, add file, results file, checkpoint)
// behind a symbolic link, with other hard links, or as a FIFO.  A link is
// refused with a warning and never read or written through, so a linked
// queue cannot split in two; a FIFO counts as a file that cannot be opened,
// with the usual messages, and never blocks the run.
#include <fcntl.h>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/checkpoint.h"
#include "io/output.h"
#include "io/parse.h"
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
const char QUEUE[] = "Factor=422057,60,64\nFactor=3300019,60,64\n";
// a valid checkpoint of the stage 2^60 to 2^61 of R[10]422057
const char CHECKPOINT[] = "R base=10 422057 60 61 4620 0.21: 17 0 6A1D0C50";
const char *const NOTICE = iotest::ADD_FILE_NOTICE;
const char RESULT[] = "no factor for R[10]422057 from 2^60 to 2^61 [torqix 0.21 64bit_mul32]\n";

std::string link_warning(const char *name)
{
  return std::string("WARNING: \"") + name + "\" is a symbolic link; torqix does not follow links at its own files\n";
}

const std::string results_warning = "WARNING: could not write to the results file \"results.txt\"!\n";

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

// A fresh work file and add file, but for the one about to be planted.
void plant_others(const char *planted)
{
  remove(WORK);
  remove(ADD);
  if (planted != WORK) write_file(WORK, QUEUE);
  if (planted != ADD) write_file(ADD, "Factor=60000359,60,64\n");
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
      remove(c.planted);
    }
  }
}

// A link at an own file that points at a real file elsewhere: refused with
// a warning; the file behind it is never changed, and a missing one is
// never created.
TEST_F(IoTest, LinkAtAnOwnFileIsRefused)
{
  ASSERT_EQ(mkdir("elsewhere", 0755), 0);
  const own_file_case cases[] = {
      {"next assignment", WORK, next_assignment, WORKFILE_CANT_OPEN,
       link_warning(WORK) + "Can't open workfile worktodo.txt\n"},
      {"rewrite", WORK, clear_first, WORKFILE_CANT_OPEN_WORKFILE, link_warning(WORK)},
      {"merge into it", WORK, merge, WORKFILE_CANT_OPEN_WORKFILE,
       link_warning(WORK) + "WARNING: process_add_file() could not open \"worktodo.txt\"\n" + NOTICE},
      {"merge from it", ADD, merge, WORKFILE_READ_ERROR,
       link_warning(ADD) + "WARNING: process_add_file() could not read from \"worktodo.add\"\n" + NOTICE},
      {"checkpoint of this very stage", CKP, read_checkpoint, 0, link_warning(CKP)},
      {"results file", "results.txt", result_line, 1, RESULT + link_warning("results.txt") + results_warning},
  };
  for (bool dangling : {false, true}) {
    for (const own_file_case &c : cases) {
      SCOPED_TRACE(std::string(c.name) + (dangling ? ", dangling" : ""));
      plant_others(c.planted);
      const std::string target = std::string("elsewhere/") + c.planted;
      const std::string content = c.planted == CKP ? CHECKPOINT : QUEUE;
      remove(target.c_str());
      if (!dangling) write_file(target.c_str(), content);
      ASSERT_EQ(symlink(target.c_str(), c.planted), 0);
      EXPECT_EQ(c.run(), c.result);
      EXPECT_EQ(console(), c.console);
      EXPECT_EQ(read_file(target.c_str()), dangling ? "<missing>" : content);
      struct stat st;
      ASSERT_EQ(lstat(c.planted, &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
      remove(c.planted);
    }
  }
  // The checkpoint is the program's own scratch file: a write replaces a
  // link there by the new checkpoint, never writing through it.
  write_file("elsewhere/ckp", "precious");
  ASSERT_EQ(symlink("elsewhere/ckp", CKP), 0);
  checkpoint_write(10, 422057, 60, 61, 17, 0);
  EXPECT_EQ(read_file("elsewhere/ckp"), "precious");
  EXPECT_EQ(read_file(CKP), CHECKPOINT);
  EXPECT_EQ(console(), "");
}

// A work file with other hard links would split at its first rewrite (the
// new queue is renamed over this name only): it is refused at every use.
TEST_F(IoTest, WorkFileWithOtherHardLinksIsRefused)
{
  write_file("elsewhere.txt", QUEUE);
  ASSERT_EQ(link("elsewhere.txt", WORK), 0);
  write_file(ADD, "Factor=60000359,60,64\n");
  const std::string warning =
      "WARNING: \"worktodo.txt\" has other hard links; torqix does not use it, as a rewrite would split them\n";
  EXPECT_EQ(next_assignment(), WORKFILE_CANT_OPEN);
  EXPECT_EQ(console(), warning + "Can't open workfile worktodo.txt\n");
  EXPECT_EQ(clear_first(), WORKFILE_CANT_OPEN_WORKFILE);
  EXPECT_EQ(console(), warning);
  EXPECT_EQ(merge(), WORKFILE_CANT_OPEN_WORKFILE);
  EXPECT_EQ(console(), warning + "WARNING: process_add_file() could not open \"worktodo.txt\"\n" + NOTICE);
  EXPECT_EQ(read_file("elsewhere.txt"), QUEUE);
  EXPECT_EQ(read_file(WORK), QUEUE);
  EXPECT_TRUE(exists(ADD));
}

}  // namespace
