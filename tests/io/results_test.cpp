// Result and factor lines on the console and in the results file, their
// run modes, user IDs and time stamps, and a results file that fails.
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "io/output.h"
#include "io_test_support.h"

using tqtest::exists;
using tqtest::inject;
using iotest::IoTest;
using iotest::new_mystuff;
using tqtest::read_file;

namespace {

// The pattern for a time stamp line such as "[Mon Jan  5 09:07:03 2026]", with its newline. The
// day may be padded with a space, and the seconds may reach 60 for a leap second. It is regular
// expression text, so whatever is joined to it must have its brackets, dots and carets escaped.
const char TS[] = "\\[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}\\]\n";

// Builds the state that the tests below start from: a finished stage from 2^74 to 2^75 with 960 of
// 960 classes done, so neither "(partially tested)" nor the "*" mark is due. The tests then change
// just the fields they are about.
std::unique_ptr<mystuff_t> stage()
{
  auto m = new_mystuff();
  m->mode = RUN_MODE_NORMAL;
  m->print_mode = PRINT_MODE_FULL;
  m->base = 10;
  m->exp = 422057;
  m->bit_min = 74;
  m->stage_bit_max = 75;
  m->bit_max = 80;  // never printed
  m->classes_done = 960;
  m->classes_needed = 960;
  m->stop_after_factor = STOP_AFTER_FACTOR_BITLEVEL;
  strcpy(m->kernel_name, "75bit_mul32");
  strcpy(m->resultfile, "results.txt");
  return m;
}

// One call of print_result_line(). The fields from mode to stage_bit_max replace the values of
// stage(), except factors, which is passed as the argument.
struct result_case {
  const char *name;
  int mode;
  int factors;
  // Compared with the 960 needed classes of stage(): 17 makes a partly tested stage, 960 a
  // complete one.
  int classes_done;
  int bit_min, stage_bit_max;
  const char *text;  // empty: nothing at all
};

// The cases pin down some uneven wording. "(partially tested)" appears with a factor after 17 of
// 960 classes, but not without a factor and not in the full self-test. Bit levels are padded to
// two places in the "found" line ("2^ 9") and not in the "no factor" line ("2^9").
const result_case result_cases[] = {
    {"NoFactor", RUN_MODE_NORMAL, 0, 960, 74, 75,
     "no factor for R[10]422057 from 2^74 to 2^75 [torqix 0.21 75bit_mul32]"},
    {"OneFactor", RUN_MODE_NORMAL, 1, 960, 74, 75,
     "found 1 factor for R[10]422057 from 2^74 to 2^75 [torqix 0.21 75bit_mul32]"},
    {"TwoFactors", RUN_MODE_NORMAL, 2, 960, 74, 75,
     "found 2 factors for R[10]422057 from 2^74 to 2^75 [torqix 0.21 75bit_mul32]"},
    {"Partial", RUN_MODE_NORMAL, 1, 17, 74, 75,
     "found 1 factor for R[10]422057 from 2^74 to 2^75 (partially tested) [torqix 0.21 75bit_mul32]"},
    {"PartialNoFactor", RUN_MODE_NORMAL, 0, 17, 74, 75,
     "no factor for R[10]422057 from 2^74 to 2^75 [torqix 0.21 75bit_mul32]"},
    {"LowBitsFound", RUN_MODE_NORMAL, 3, 960, 9, 10,
     "found 3 factors for R[10]422057 from 2^ 9 to 2^10 [torqix 0.21 75bit_mul32]"},
    {"LowBitsNoFactor", RUN_MODE_NORMAL, 0, 960, 9, 10,
     "no factor for R[10]422057 from 2^9 to 2^10 [torqix 0.21 75bit_mul32]"},
    {"FullSelftestPartial", RUN_MODE_FULL_SELFTEST, 1, 1, 74, 75,
     "found 1 factor for R[10]422057 from 2^74 to 2^75 [torqix 0.21 75bit_mul32]"},
    {"SimpleSelftest", RUN_MODE_SIMPLE_SELFTEST, 1, 1, 74, 75, ""},
};

class ResultLine : public IoTest, public ::testing::WithParamInterface<result_case> {};

TEST_P(ResultLine, ConsoleAndFile)
{
  const result_case &c = GetParam();
  // The second pass sets both IDs. They must change the line in the file and leave the console
  // line as it was.
  for (int with_ids = 0; with_ids <= 1; with_ids++) {
    // Lines are appended to the results file, so the line of the first pass would otherwise still
    // be there in the second.
    remove("results.txt");
    auto m = stage();
    m->mode = c.mode;
    m->classes_done = c.classes_done;
    m->bit_min = c.bit_min;
    m->stage_bit_max = c.stage_bit_max;
    if (with_ids) {
      // The "%s" must come out literally, which shows that the ID is not used as a format string.
      strcpy(m->v5_user_id, "alice%s");
      strcpy(m->computer_id, "gpu1");
    }
    print_result_line(m.get(), c.factors);
    const std::string text = c.text;
    EXPECT_EQ(console(), text.empty() ? "" : text + "\n");
    // Normal mode alone writes the file. The full self-test prints its line on the console without
    // creating the file, and the simple self-test does neither.
    if (c.mode == RUN_MODE_NORMAL)
      EXPECT_EQ(read_file("results.txt"), (with_ids ? "UID: alice%s/gpu1, " : "") + text + "\n");
    else
      EXPECT_FALSE(exists("results.txt"));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ResultLine, ::testing::ValuesIn(result_cases),
                         [](const ::testing::TestParamInfo<result_case> &i) { return i.param.name; });

// The "UID:" prefix needs both IDs. The result line is tried with the user ID alone and the factor
// line with the computer ID alone.
TEST_F(IoTest, OnlyOneIdMeansNoPrefix)
{
  auto m = stage();
  strcpy(m->v5_user_id, "alice");
  print_result_line(m.get(), 0);
  m->v5_user_id[0] = '\0';
  strcpy(m->computer_id, "gpu1");
  print_factor(m.get(), 0, (char *)"123");
  EXPECT_EQ(read_file("results.txt"),
            "no factor for R[10]422057 from 2^74 to 2^75 [torqix 0.21 75bit_mul32]\n"
            "R[10]422057 has a factor: 123 [TF:74:75:torqix 0.21 75bit_mul32]\n");
}

TEST_F(IoTest, FactorLineAndFlag)
{
  auto m = stage();
  char f[] = "31834839713968243343";
  print_factor(m.get(), 0, f);
  EXPECT_EQ(console(), "R[10]422057 has a factor: 31834839713968243343\n");
  // StopAfterFactor 2 with classes left: the flag
  m->stop_after_factor = STOP_AFTER_FACTOR_CLASS;
  // With 959 of 960 classes done, a stop after the class leaves the stage unfinished, so the bit
  // range is written as "74:75*".
  m->classes_done = 959;
  print_factor(m.get(), 0, f);
  // ... none in the last needed class
  m->classes_done = 960;
  print_factor(m.get(), 0, f);
  EXPECT_EQ(read_file("results.txt"),
            "R[10]422057 has a factor: 31834839713968243343 [TF:74:75:torqix 0.21 75bit_mul32]\n"
            "R[10]422057 has a factor: 31834839713968243343 [TF:74:75*:torqix 0.21 75bit_mul32]\n"
            "R[10]422057 has a factor: 31834839713968243343 [TF:74:75:torqix 0.21 75bit_mul32]\n");
  m->classes_done = 959;
  // The same 959 classes make the result line a partial one. The file still holds the three factor
  // lines from above, hence the search for a piece of text instead of a full comparison.
  print_result_line(m.get(), 3);
  EXPECT_NE(read_file("results.txt").find("(partially tested)"), std::string::npos);
}

// A class with 13 factors: ten lines, then the count of the rest; with
// time stamps before the first factor line of the class and the result line.
TEST_F(IoTest, ThirteenFactorsInOneClass)
{
  for (int print_mode : {PRINT_MODE_FULL, PRINT_MODE_COMPACT}) {
    remove("results.txt");
    auto m = stage();
    m->print_mode = print_mode;
    m->timestamp_in_results = 1;
    strcpy(m->v5_user_id, "alice");
    strcpy(m->computer_id, "gpu1");
    // In compact mode the progress line ends in a carriage return, so a newline has to come before
    // the first factor or the factor would be printed over it.
    std::string console_expected = print_mode == PRINT_MODE_COMPACT ? "\n" : "";
    std::string file_expected = TS;
    for (int i = 0; i < 10; i++) {
      std::string f = std::to_string(1000 + i);
      // The second argument is the position of the factor in its class. Position 0 brings the time
      // stamp and, in compact mode, the leading newline; positions 1 to 9 bring neither.
      print_factor(m.get(), i, &f[0]);
      console_expected += "R[10]422057 has a factor: " + f + "\n";
      file_expected += "UID: alice/gpu1, R\\[10\\]422057 has a factor: " + f +
                       " \\[TF:74:75:torqix 0\\.21 75bit_mul32\\]\n";
    }
    // A null factor asks for the closing count, and the number is then the total of the class: 13
    // found less the 10 shown gives 3.
    print_factor(m.get(), 13, NULL);
    console_expected += "R[10]422057: 3 additional factors not shown\n";
    file_expected += "UID: alice/gpu1, R\\[10\\]422057: 3 additional factors not shown\n";
    print_result_line(m.get(), 13);
    console_expected += "found 13 factors for R[10]422057 from 2^74 to 2^75 [torqix 0.21 75bit_mul32]\n";
    file_expected += std::string(TS) +
                     "UID: alice/gpu1, found 13 factors for R\\[10\\]422057 from 2\\^74 to 2\\^75 "
                     "\\[torqix 0\\.21 75bit_mul32\\]\n";
    EXPECT_EQ(console(), console_expected);
    std::string file = read_file("results.txt");
    // The whole file has to match, so a stray or missing time stamp fails the test. The console
    // text carries no stamps and is compared literally.
    EXPECT_TRUE(std::regex_match(file, std::regex(file_expected))) << file;
  }
}

TEST_F(IoTest, TimeStampOnlyWhenSetToOne)
{
  auto m = stage();
  // A setting of 2 must act like "off": the stamp depends on the value 1, not on any value other
  // than zero.
  m->timestamp_in_results = 2;
  print_factor(m.get(), 0, (char *)"7");
  print_result_line(m.get(), 1);
  EXPECT_EQ(read_file("results.txt"),
            "R[10]422057 has a factor: 7 [TF:74:75:torqix 0.21 75bit_mul32]\n"
            "found 1 factor for R[10]422057 from 2^74 to 2^75 [torqix 0.21 75bit_mul32]\n");
}

struct selftest_factor_case {
  const char *name;
  int mode;
  int print_mode;
  const char *console;
};

// In compact mode the leading newline comes once, before the factor at position 0. The full
// self-test prints the same factor lines as normal mode, while the simple one prints nothing.
const selftest_factor_case selftest_factor_cases[] = {
    {"FullCompact", RUN_MODE_FULL_SELFTEST, PRINT_MODE_COMPACT,
     "\nR[10]422057 has a factor: 5\nR[10]422057 has a factor: 6\nR[10]422057: 1 additional factors not shown\n"},
    {"FullFull", RUN_MODE_FULL_SELFTEST, PRINT_MODE_FULL,
     "R[10]422057 has a factor: 5\nR[10]422057 has a factor: 6\nR[10]422057: 1 additional factors not shown\n"},
    {"Simple", RUN_MODE_SIMPLE_SELFTEST, PRINT_MODE_COMPACT, ""},
};

class SelftestFactors : public IoTest, public ::testing::WithParamInterface<selftest_factor_case> {};

TEST_P(SelftestFactors, ConsoleOnly)
{
  const selftest_factor_case &c = GetParam();
  auto m = stage();
  m->mode = c.mode;
  m->print_mode = c.print_mode;
  m->timestamp_in_results = 1;
  print_factor(m.get(), 0, (char *)"5");
  print_factor(m.get(), 1, (char *)"6");
  // The rest is worked out from the number passed, 11 - 10 = 1, and not from the two factors
  // printed here.
  print_factor(m.get(), 11, NULL);
  EXPECT_EQ(console(), c.console);
  EXPECT_FALSE(exists("results.txt"));
}

INSTANTIATE_TEST_SUITE_P(Modes, SelftestFactors, ::testing::ValuesIn(selftest_factor_cases),
                         [](const ::testing::TestParamInfo<selftest_factor_case> &i) {
                           return i.param.name;
                         });

// A results file that cannot be opened or written: the console lines still
// appear, a warning names the file and the reason, and the failure is
// recorded.  Until the failure is taken (the stage stops after its class,
// which the next run does again), later lines go to the console alone.
TEST_F(IoTest, ResultsFileFailures)
{
  results_write_failed_take();
  auto m = stage();
  ASSERT_EQ(mkdir("results.txt", 0755), 0);  // cannot be opened for appending
  print_factor(m.get(), 0, (char *)"5");
  ASSERT_EQ(rmdir("results.txt"), 0);
  print_factor(m.get(), 1, (char *)"6");
  print_result_line(m.get(), 2);
  EXPECT_EQ(console(),
            "R[10]422057 has a factor: 5\n"
            "WARNING: could not write to the results file \"results.txt\"!\n"
            "         \"results.txt\": not a regular file\n"
            "R[10]422057 has a factor: 6\n"
            "found 2 factors for R[10]422057 from 2^74 to 2^75 [torqix 0.21 75bit_mul32]\n");
  EXPECT_FALSE(exists("results.txt"));
  EXPECT_EQ(results_write_failed(), 1);
  EXPECT_EQ(results_write_failed(), 1);  // reading leaves it set ...
  EXPECT_EQ(results_write_failed_take(), 1);
  EXPECT_EQ(results_write_failed_take(), 0);  // ... taking clears it

  print_result_line(m.get(), 0);
  EXPECT_EQ(results_write_failed(), 0);

  const int steps[] = {IO_STEP_FSYNC};
  for (int step : steps) {
    inject(step, 1);
    print_result_line(m.get(), 0);
    io_fault_hook = NULL;
    EXPECT_EQ(results_write_failed_take(), 1);
  }
  EXPECT_EQ(read_file("results.txt"), "no factor for R[10]422057 from 2^74 to 2^75 [torqix 0.21 75bit_mul32]\n");
  // self-test modes never touch the file
  m->mode = RUN_MODE_FULL_SELFTEST;
  ASSERT_EQ(chmod("results.txt", 0), 0);
  print_result_line(m.get(), 0);
  EXPECT_EQ(results_write_failed_take(), 0);
}

}  // namespace

namespace {

const char CUT_FACTOR[] = "R[-97]147401 has a factor: 294803 [TF:18:26:torqix 0.21 64bit_mul32]\n";
const char EARLIER[] = "an earlier line\n";

std::unique_ptr<mystuff_t> small_stage()
{
  auto m = stage();
  m->base = -97;
  m->exp = 147401;
  m->bit_min = 18;
  m->stage_bit_max = 26;
  strcpy(m->kernel_name, "64bit_mul32");
  return m;
}

// A disk that fills in the middle of a results line: the part written is
// taken back, so the next line (the next run's, once there is room) is not
// glued to it, where a reader that takes lines from their start would miss
// the factor.  A time-stamp line goes with its line.  The failure is still
// reported and recorded (no checkpoint passes the factor; status 1).
TEST_F(IoTest, ResultsLineCutByAFullDiskIsTakenBack)
{
  for (int timestamp : {0, 1}) {
    SCOPED_TRACE(timestamp ? "with a time stamp" : "without a time stamp");
    auto m = small_stage();
    m->timestamp_in_results = timestamp;
    tqtest::write_file("results.txt", "an earlier line\n");
    results_write_failed_take();
    io_fault_write_room = 16;  // the disk holds 16 bytes more
    print_factor(m.get(), 0, (char *)"294803");
    io_fault_write_room = -1;
    EXPECT_EQ(results_write_failed_take(), 1);
    EXPECT_EQ(console(), "R[-97]147401 has a factor: 294803\n"
                         "WARNING: could not write to the results file \"results.txt\"!\n"
                         "         \"results.txt\": No space left on device\n");
    EXPECT_EQ(read_file("results.txt"), "an earlier line\n");
    m->timestamp_in_results = 0;
    print_factor(m.get(), 0, (char *)"294803");
    EXPECT_EQ(results_write_failed_take(), 0);
    EXPECT_EQ(read_file("results.txt"), std::string("an earlier line\n") + CUT_FACTOR);
    console();
  }
}

// A results file whose last line lacks its end (cut where the cut could not
// be taken back, or by a kill in the middle of a write): the next line
// starts on a line of its own.
TEST_F(IoTest, NextResultsLineStartsOnALineOfItsOwn)
{
  auto m = small_stage();
  tqtest::write_file("results.txt", "R[-97]147401 has");
  print_factor(m.get(), 0, (char *)"294803");
  EXPECT_EQ(results_write_failed_take(), 0);
  EXPECT_EQ(read_file("results.txt"), std::string("R[-97]147401 has\n") + CUT_FACTOR);
}

// The same on a real full disk: a 64 KiB tmpfs with results.txt 16 bytes
// short of a full page and every other page taken, so that the kernel
// stores the first 16 bytes of the line and refuses the rest.  The tmpfs
// is mounted in a child of its own mount namespace, which takes it along
// when it ends; where mounting is not permitted the test is skipped.
TEST_F(IoTest, ResultsLineOnAFullTmpfs)
{
  fflush(NULL);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0 ||
        mkdir("disk", 0755) != 0 || mount("tmpfs", "disk", "tmpfs", 0, "size=64k") != 0)
      _exit(77);
    const std::string before = std::string(4096 - 17, 'x') + "\n";
    tqtest::write_file("disk/results.txt", before);
    int filler = open("disk/filler", O_WRONLY | O_CREAT, 0644);
    char page[4096] = {0};
    while (write(filler, page, sizeof(page)) > 0) {
    }
    if (errno != ENOSPC) _exit(10);
    auto m = small_stage();
    strcpy(m->resultfile, "disk/results.txt");
    results_write_failed_take();
    print_factor(m.get(), 0, (char *)"294803");
    if (results_write_failed_take() != 1) _exit(11);
    if (read_file("disk/results.txt") != before) _exit(12);
    // the next run, with room on the disk
    close(filler);
    unlink("disk/filler");
    print_factor(m.get(), 0, (char *)"294803");
    if (results_write_failed_take() != 0) _exit(13);
    if (read_file("disk/results.txt") != before + CUT_FACTOR) _exit(14);
    fflush(NULL);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: the disk did not fill; 11: no failure reported; 12: the cut "
                                       "line stayed; 13, 14: the next line was not written whole";
  EXPECT_EQ(console(), "R[-97]147401 has a factor: 294803\n"
                       "WARNING: could not write to the results file \"disk/results.txt\"!\n"
                       "         \"disk/results.txt\": No space left on device\n"
                       "R[-97]147401 has a factor: 294803\n");
}

// A results file that torqix may write but not read (mode 0222, as another
// user than its owner): torqix cannot see whose bytes end the file, so a
// line that the disk filled in the middle of is not cut back (a cut by the
// size alone could take a line that another program appended meanwhile);
// the part stays, and the next line starts on a line of its own, as does
// one behind another writer's part.  Run in a child as user nobody when the
// test runs as root, whom no mode keeps from reading.
const char OTHER_PART[] = "R[10]2866499 has a f";
TEST_F(IoTest, WriteOnlyResultsFileIsNeverCut)
{
  tqtest::write_file("results.txt", EARLIER);
  fflush(NULL);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // a first line while the file can be read (a run's first line in a
    // file it cannot read starts on a line of its own: the sharing tests)
    auto m = small_stage();
    print_factor(m.get(), 0, (char *)"294803");
    if (chmod("results.txt", 0222) != 0) _exit(10);
    if (getuid() == 0 && (chmod(".", 0777) != 0 || chown("results.txt", 65534, 65534) != 0 ||
                          setgid(65534) != 0 || setuid(65534) != 0))
      _exit(77);
    if (open("results.txt", O_RDWR) >= 0 || errno != EACCES) _exit(77);
    results_write_failed_take();
    io_fault_write_room = 16;
    print_factor(m.get(), 0, (char *)"294803");
    io_fault_write_room = -1;
    if (results_write_failed_take() != 1) _exit(11);
    struct stat st;
    if (stat("results.txt", &st) != 0 || st.st_size != (off_t)(strlen(EARLIER) + strlen(CUT_FACTOR) + 16)) _exit(12);
    print_factor(m.get(), 0, (char *)"294803");
    if (results_write_failed_take() != 0) _exit(13);
    // another instance's part behind it (its write failed in mid-line),
    // then two lines of this one: the first on a line of its own, the
    // second right behind it, as the file ends with this process's line
    const int other = open("results.txt", O_WRONLY | O_APPEND);
    if (other < 0 || write(other, OTHER_PART, strlen(OTHER_PART)) != (ssize_t)strlen(OTHER_PART)) _exit(14);
    close(other);
    print_factor(m.get(), 0, (char *)"294803");
    print_factor(m.get(), 0, (char *)"294803");
    fflush(NULL);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no user here that may write but not read the file";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "11: no failure reported; 12: the part was cut; 13: the next line failed";
  EXPECT_EQ(read_file("results.txt"), std::string(EARLIER) + CUT_FACTOR + std::string(CUT_FACTOR, 16) + "\n" +
                                          CUT_FACTOR + OTHER_PART + "\n" + CUT_FACTOR + CUT_FACTOR);
  EXPECT_EQ(console(), "R[-97]147401 has a factor: 294803\n"
                       "R[-97]147401 has a factor: 294803\n"
                       "WARNING: could not write to the results file \"results.txt\"!\n"
                       "         \"results.txt\": No space left on device\n"
                       "R[-97]147401 has a factor: 294803\n"
                       "R[-97]147401 has a factor: 294803\n"
                       "R[-97]147401 has a factor: 294803\n");
}

// ------------------------------------------------ a shared results file

// What happens during the results file's append, for the tests below: the
// hook runs `meanwhile` at step `at` and fails step `fail_at` (0: none).
struct meanwhile_plan {
  int at = 0;
  std::function<void()> meanwhile;
  int fail_at = 0;
};
meanwhile_plan &meanwhile()
{
  static meanwhile_plan p;
  return p;
}
int meanwhile_hook(int step, const char *)
{
  meanwhile_plan &p = meanwhile();
  if (step == p.at && p.meanwhile) p.meanwhile();
  return step == p.fail_at ? 1 : 0;
}

void append_text(const char *name, const std::string &text)
{
  int fd = open(name, O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
  close(fd);
}

const char FOREIGN[] = "a line of another program\n";

struct foreign_case {
  const char *name;
  int step;          // where the other program appends its line
  std::string file;  // the results file after the failed append
  int nth = 1;       // ... the nth time torqix comes to that step
  long room = -1;    // what the disk holds of torqix's line (-1: all of it)
};

// Another program (no torqix: it takes no lock) appends a line while
// torqix's append of a factor line is under way, which then fails (its
// flush, or the disk full after a part of the line): the other line is
// never cut, whether it came before torqix looked at the file's end (the
// cut-back goes only to where torqix's write began) or behind torqix's line
// or a part of it (which then stays, as it is no longer at the end; the
// failure is reported all the same, and the next line starts on a line of
// its own).  The other line behind the part is shorter than the rest of
// torqix's line, so the file's size alone would not tell it apart.
const foreign_case foreign_cases[] = {
    {"BeforeTheLock", IO_STEP_LOCK, std::string(EARLIER) + FOREIGN},
    {"BehindTheLine", IO_STEP_FSYNC, std::string(EARLIER) + CUT_FACTOR + FOREIGN},
    {"BehindAPartOfTheLine", IO_STEP_WRITE, std::string(EARLIER) + std::string(CUT_FACTOR, 16) + FOREIGN, 2, 16},
};

class ForeignWriter : public IoTest, public ::testing::WithParamInterface<foreign_case> {};

TEST_P(ForeignWriter, ItsLineIsNeverCut)
{
  const foreign_case &c = GetParam();
  auto m = small_stage();
  tqtest::write_file("results.txt", EARLIER);
  results_write_failed_take();
  meanwhile() = meanwhile_plan();
  meanwhile().at = c.step;
  meanwhile().meanwhile = [&c, times = 0]() mutable {
    if (++times == c.nth) append_text("results.txt", FOREIGN);
  };
  meanwhile().fail_at = IO_STEP_FSYNC;
  io_fault_hook = meanwhile_hook;
  io_fault_write_room = c.room;
  print_factor(m.get(), 0, (char *)"294803");
  io_fault_write_room = -1;
  io_fault_hook = NULL;
  EXPECT_EQ(results_write_failed_take(), 1);
  EXPECT_EQ(read_file("results.txt"), c.file);
  print_factor(m.get(), 0, (char *)"294803");
  EXPECT_EQ(read_file("results.txt"), c.file + CUT_FACTOR);
  console();
}

INSTANTIATE_TEST_SUITE_P(Appends, ForeignWriter, ::testing::ValuesIn(foreign_cases),
                         [](const ::testing::TestParamInfo<foreign_case> &i) { return i.param.name; });

// Another program saves the results file by rename (a sync tool) while
// torqix takes its lock: the line goes into the file at the name, never
// into the old one that no name leads to.
TEST_F(IoTest, ResultsFileReplacedWhileItsLockIsTaken)
{
  auto m = small_stage();
  tqtest::write_file("results.txt", EARLIER);
  results_write_failed_take();
  meanwhile() = meanwhile_plan();
  meanwhile().at = IO_STEP_LOCK;
  meanwhile().meanwhile = [times = 0]() mutable {
    if (++times != 1) return;
    tqtest::write_file("results.new", EARLIER);
    rename("results.new", "results.txt");
  };
  io_fault_hook = meanwhile_hook;
  print_factor(m.get(), 0, (char *)"294803");
  io_fault_hook = NULL;
  EXPECT_EQ(results_write_failed_take(), 0);
  EXPECT_EQ(read_file("results.txt"), std::string(EARLIER) + CUT_FACTOR);
  console();
}

// A results file that is, through a link, one of torqix's own files (a
// lock file, which the next start empties; a temporary file, which the
// next rewrite removes; a checkpoint): no line is appended there, where it
// would be lost without a word; the write fails with the reason, and the
// file is left as it is.
TEST_F(IoTest, ResultsFileThatIsOneOfTorqixsOwnFiles)
{
  auto m = small_stage();
  for (const char *own : {"torqix.lock", "__worktodo__.lock", "__worktodo__.q.txt.tmp", "R_-97_147401.ckp"}) {
    SCOPED_TRACE(own);
    tqtest::write_file(own, "31\n");
    unlink("results.txt");
    ASSERT_EQ(symlink(own, "results.txt"), 0);
    results_write_failed_take();
    print_factor(m.get(), 0, (char *)"294803");
    EXPECT_EQ(results_write_failed_take(), 1);
    EXPECT_EQ(read_file(own), "31\n");
    EXPECT_EQ(console(), "R[-97]147401 has a factor: 294803\n"
                         "WARNING: could not write to the results file \"results.txt\"!\n"
                         "         \"results.txt\": a file of torqix's own (a lock, temporary or checkpoint file), "
                         "which it rewrites\n");
  }
}

// Whether the system's list of locks (/proc/locks) has process `pid`
// waiting for a flock of the file with inode `ino`: a line
// "N: -> FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF".
bool waits_in_flock(pid_t pid, ino_t ino)
{
  FILE *f = fopen("/proc/locks", "r");
  if (f == NULL) return false;
  bool waits = false;
  char line[256];
  while (!waits && fgets(line, sizeof(line), f) != NULL) {
    long who = 0;
    unsigned long long inode = 0;
    waits = sscanf(line, "%*d: -> FLOCK %*s %*s %ld %*x:%*x:%llu", &who, &inode) == 2 && who == (long)pid &&
            inode == (unsigned long long)ino;
  }
  fclose(f);
  return waits;
}

// Two torqix instances in two folders, both with results.txt linked to one
// file.  Instance A appends its factor line, and its flush to the disk is
// slow and then fails; meanwhile instance B (a process of its own) appends
// its factor and result lines.  B waits for A's lock (the system lists it
// as waiting in flock on the shared file before A goes on), so A's
// cut-back takes back A's line alone and B's lines come after it, whole:
// nothing of B's is lost, and A's failure is reported for A's next run to
// find its factor again.  Where /proc/locks cannot be read, B's wait is
// not seen and the test, its other checks done, is skipped.
TEST_F(IoTest, TwoInstancesOnOneResultsFileWithAFailingFlush)
{
  FILE *locks = fopen("/proc/locks", "r");
  const bool locks_readable = locks != NULL;
  if (locks != NULL) fclose(locks);
  ASSERT_EQ(mkdir("shared", 0755), 0);
  ASSERT_EQ(mkdir("a", 0755), 0);
  ASSERT_EQ(mkdir("b", 0755), 0);
  tqtest::write_file("shared/results.txt", EARLIER);
  ASSERT_EQ(symlink("../shared/results.txt", "a/results.txt"), 0);
  ASSERT_EQ(symlink("../shared/results.txt", "b/results.txt"), 0);

  auto a = small_stage();
  strcpy(a->resultfile, "a/results.txt");
  auto b = stage();
  strcpy(b->resultfile, "b/results.txt");

  int at_lock[2];
  ASSERT_EQ(pipe(at_lock), 0);
  bool lock_held_in_flush = false;
  pid_t child = -1;
  int status = 0;
  bool child_ended = false;
  meanwhile() = meanwhile_plan();
  meanwhile().at = IO_STEP_FSYNC;
  meanwhile().fail_at = IO_STEP_FSYNC;
  meanwhile().meanwhile = [&] {
    // A's lock stands while it flushes: no other open of the file gets it
    int probe = open("shared/results.txt", O_RDONLY);
    lock_held_in_flush = probe >= 0 && flock(probe, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (probe >= 0) close(probe);
    fflush(NULL);
    child = fork();
    if (child == 0) {
      // instance B, a process of its own: none of A's descriptors (A's
      // open results file among them, whose lock would stay with B's copy)
      for (int fd = 3; fd < 1024; fd++)
        if (fd != at_lock[1]) close(fd);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 1);
      // it tells A when it is about to take the lock
      meanwhile() = meanwhile_plan();
      meanwhile().at = IO_STEP_LOCK;
      meanwhile().meanwhile = [&] {
        if (write(at_lock[1], "L", 1) != 1) _exit(20);
      };
      results_write_failed_take();
      print_factor(b.get(), 0, (char *)"5");
      print_result_line(b.get(), 1);
      fflush(NULL);
      _exit(results_write_failed_take() == 0 ? 0 : 21);
    }
    char byte;
    if (child > 0) {
      // B waits for the lock now (a B that never gets there fails the test
      // instead of hanging it)
      struct pollfd p = {at_lock[0], POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 60000), 1) << "instance B never came to the lock";
      ASSERT_EQ(read(at_lock[0], &byte, 1), 1);
      // ... and A goes on only once the system has B waiting in flock (a B
      // that ends first took no lock, or one that did not wait)
      struct stat shared;
      ASSERT_EQ(stat("shared/results.txt", &shared), 0);
      for (const time_t end = time(NULL) + 60; locks_readable;) {
        if (waits_in_flock(child, shared.st_ino)) break;
        if (waitpid(child, &status, WNOHANG) == child) {
          child_ended = true;
          ADD_FAILURE() << "instance B wrote and ended while A held the lock";
          break;
        }
        if (time(NULL) > end) {
          ADD_FAILURE() << "instance B was not seen waiting for the lock within 60 s";
          break;
        }
        struct timespec ms = {0, 1000000};
        nanosleep(&ms, NULL);
      }
    }
  };
  io_fault_hook = meanwhile_hook;
  results_write_failed_take();
  print_factor(a.get(), 0, (char *)"294803");
  io_fault_hook = NULL;
  ASSERT_GT(child, 0);
  if (!child_ended) {
    ASSERT_EQ(waitpid(child, &status, 0), child);
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_TRUE(lock_held_in_flush);
  EXPECT_EQ(results_write_failed_take(), 1);
  EXPECT_EQ(read_file("shared/results.txt"),
            std::string(EARLIER) +
                "R[10]422057 has a factor: 5 [TF:74:75:torqix 0.21 75bit_mul32]\n"
                "found 1 factor for R[10]422057 from 2^74 to 2^75 [torqix 0.21 75bit_mul32]\n");
  EXPECT_EQ(console(), "R[-97]147401 has a factor: 294803\n"
                       "WARNING: could not write to the results file \"a/results.txt\"!\n"
                       "         \"a/results.txt\": Input/output error\n");
  close(at_lock[0]);
  close(at_lock[1]);
  if (!locks_readable) GTEST_SKIP() << "/proc/locks cannot be read here: B's wait in flock was not seen";
}

}  // namespace
