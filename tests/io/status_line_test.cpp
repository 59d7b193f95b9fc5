// The progress line: every directive at its boundaries, the line ends of the
// run and print modes, and the rhythm of the header.
#include <functional>
#include <regex>
#include <string>

#include "io/status_line.h"
#include "io_test_support.h"

using iotest::IoTest;
using iotest::new_mystuff;

namespace {

// A class of a stage in normal work on the CPU-sieve path.
void typical(mystuff_t *m)
{
  m->mode = RUN_MODE_NORMAL;
  m->print_mode = PRINT_MODE_FULL;
  strcpy(m->progress_header, "HEADER");
  m->status_header_countdown = 5;  // no header
  m->current_class = 17;
  m->classes_done = 5;
  m->classes_needed = 960;
  // With 1.0 for the stage, 960 classes and one second per class, "%g" shows 1.0 * 86400 / 960 =
  // 90.00.
  m->ghz_days = 1.0;
  m->class_ms = 1000;
  // 10 launches of 1048576 make 10485760 candidates. In the one second of class_ms that is the
  // 10.49 million per second of "%r".
  m->launch_count = 10;
  m->threads_per_grid = 1048576;
  // This field also tells the sieving path: WAIT_GPU_SIEVE in place of a percentage makes "%n" and
  // "%s" use the two GPU sieve fields below.
  m->wait_percent = 12.5f;
  m->sieve_primes = 25000;
  m->gpu_sieve_primes = 82486;
  // On the GPU sieve path "%n" multiplies this by the launches: 10 * 16384 = 163840, shown as
  // 0.16M.
  m->gpu_sieve_process_size = 16384;
  m->base = 10;
  m->exp = 422057;
  m->bit_min = 60;
  m->stage_bit_max = 61;
}

// One directive with the change it needs. The setup function runs after typical(), so it overrides
// just the fields of its case.
struct directive_case {
  const char *name;
  const char *format;
  std::function<void(mystuff_t *)> setup;
  const char *text;  // the line without its line end
};

auto none = [](mystuff_t *) {};

// Many cases come in pairs on both sides of a switch. "%t" loses a decimal at 100000, 1000000 and
// 10000000 ms. The form is chosen before rounding, so 999999 ms still gets two decimals and comes
// out as 1000.00, one place wider than its neighbours. "%n" changes from M to G between 953
// launches (999292928 candidates) and 954 (1000341504). An unknown letter or a "%" at the end is
// printed as it stands.
const directive_case directive_cases[] = {
    {"Class", "%C", none, "  17"},
    {"ClassLast", "%C", [](mystuff_t *m) { m->current_class = 4619; }, "4619"},
    {"ClassesDone", "%c", none, "  5"},
    {"Percent", "%p", [](mystuff_t *m) { m->classes_done = 1; }, "  0.1"},
    {"PercentAll", "%p", [](mystuff_t *m) { m->classes_done = 960; }, "100.0"},
    {"GhzDays", "%g", none, "  90.00"},
    {"GhzDaysSelftest", "%g", [](mystuff_t *m) { m->mode = RUN_MODE_FULL_SELFTEST; }, "   n.a."},
    {"Time99999", "%t", [](mystuff_t *m) { m->class_ms = 99999; }, "99.999"},
    {"Time100000", "%t", [](mystuff_t *m) { m->class_ms = 100000; }, "100.00"},
    {"Time999999", "%t", [](mystuff_t *m) { m->class_ms = 999999; }, "1000.00"},
    {"Time1000000", "%t", [](mystuff_t *m) { m->class_ms = 1000000; }, "1000.0"},
    {"Time9999999", "%t", [](mystuff_t *m) { m->class_ms = 9999999; }, "10000.0"},
    {"Time10000000", "%t", [](mystuff_t *m) { m->class_ms = 10000000; }, " 10000"},
    {"EtaShortClass", "%e", [](mystuff_t *m) { m->class_ms = 25; }, "  n.a."},
    {"EtaSelftest", "%e", [](mystuff_t *m) { m->mode = RUN_MODE_FULL_SELFTEST; }, "  n.a."},
    {"Eta26ms", "%e",
     [](mystuff_t *m) {
       // 26 ms is the shortest class time that gets an estimate, as 25 ms gives "n.a.". With 960
       // of 960 classes done the remaining time is zero.
       m->class_ms = 26;
       m->classes_done = 960;
     },
     " 0m00s"},
    {"EtaExample", "%e",
     [](mystuff_t *m) {
       // 950 classes remain: 950 * 1234 ms = 1172.3 s, which is 19 minutes and 32 seconds.
       m->class_ms = 1234;
       m->classes_done = 10;
     },
     "19m32s"},
    {"Eta3599999", "%e",
     [](mystuff_t *m) {
       // One class remains, so the estimate is class_ms itself. 3599.499 s rounds down to 3599 s
       // and stays in the form with minutes and seconds.
       m->class_ms = 3599499;
       m->classes_done = 959;
     },
     "59m59s"},
    {"Eta3600000", "%e",
     [](mystuff_t *m) {
       // One millisecond more rounds up to 3600 s. The form is chosen after rounding, so "60m00s"
       // cannot appear.
       m->class_ms = 3599500;
       m->classes_done = 959;
     },
     " 1h00m"},
    {"Eta86399999", "%e",
     [](mystuff_t *m) {
       // 86399.499 s rounds to 86399 s, and the form with hours drops the 59 seconds left over.
       m->class_ms = 86399499;
       m->classes_done = 959;
     },
     "23h59m"},
    {"Eta86400000", "%e",
     [](mystuff_t *m) {
       // 86399.5 s rounds up to 86400 s, a full day, which changes the form to days and hours.
       m->class_ms = 86399500;
       m->classes_done = 959;
     },
     " 1d00h"},
    {"Candidates953", "%n", [](mystuff_t *m) { m->launch_count = 953; }, "999.29M"},
    {"Candidates954", "%n", [](mystuff_t *m) { m->launch_count = 954; }, "  1.00G"},
    {"CandidatesGpuSieve", "%n", [](mystuff_t *m) { m->wait_percent = WAIT_GPU_SIEVE; }, "  0.16M"},
    {"Rate", "%r", none, " 10.49"},
    {"Rate999_98", "%r",
     [](mystuff_t *m) {
       // 999980 candidates in 1 ms are 999.98 million per second, the last value here with two
       // decimals.
       m->class_ms = 1;
       m->launch_count = 1;
       m->threads_per_grid = 999980;
     },
     "999.98"},
    {"Rate999_99", "%r",
     [](mystuff_t *m) {
       // 999.99 already takes the form with one decimal and rounds to 1000.0, which keeps the
       // column six places wide.
       m->class_ms = 1;
       m->launch_count = 1;
       m->threads_per_grid = 999990;
     },
     "1000.0"},
    {"SievePrimes", "%s", none, "  25000"},
    {"SievePrimesGpu", "%s", [](mystuff_t *m) { m->wait_percent = WAIT_GPU_SIEVE; }, "  82485"},
    {"FixedText", "%w", none, "(n.a.)"},
    {"Wait", "%W", none, " 12.50"},
    {"WaitZero", "%W", [](mystuff_t *m) { m->wait_percent = 0.0f; }, "  0.00"},
    {"WaitNotMeasured", "%W", [](mystuff_t *m) { m->wait_percent = WAIT_NOT_MEASURED; }, "  n.a."},
    {"WaitGpuSieve", "%W", [](mystuff_t *m) { m->wait_percent = WAIT_GPU_SIEVE; }, "  n.a."},
    {"Ids", "%U/%H",
     [](mystuff_t *m) {
       strcpy(m->v5_user_id, "alice");
       // The "%s" inside the ID must be printed as it is and not be taken as a directive or a
       // format.
       strcpy(m->computer_id, "gpu%s1");
     },
     "alice/gpu%s1"},
    {"IdsUnset", "[%U][%H]", none, "[][]"},
    {"BaseNegative", "%B|", [](mystuff_t *m) { m->base = -10; }, "-10        |"},
    {"Exponent", "%M|", none, "422057    |"},
    {"BitLevels", "%l-%u", [](mystuff_t *m) { m->bit_min = 9; }, " 9-61"},
    {"Percent2", "100%%", none, "100%"},
    {"UnknownLetter", "%x%y%", none, "%x%y%"},
    {"TrailingPercent", "abc%", none, "abc%"},
    {"Empty", "", none, ""},
    {"DefaultParts", "%M %l-%u |   %g  %s  %W%%", none, "422057     60-61 |     90.00    25000   12.50%"},
};

class StatusDirective : public IoTest, public ::testing::WithParamInterface<directive_case> {};

TEST_P(StatusDirective, Text)
{
  const directive_case &c = GetParam();
  auto m = new_mystuff();
  typical(m.get());
  strcpy(m->progress_format, c.format);
  c.setup(m.get());
  print_status_line(m.get());
  EXPECT_EQ(console(), std::string(c.text) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Directives, StatusDirective, ::testing::ValuesIn(directive_cases),
                         [](const ::testing::TestParamInfo<directive_case> &i) { return i.param.name; });

TEST_F(IoTest, StatusDateAndTime)
{
  auto m = new_mystuff();
  typical(m.get());
  // The values depend on the clock, so only their form is checked, and that a directive used twice
  // in one line gives the same date both times.
  strcpy(m->progress_format, "%d|%T|%d");
  print_status_line(m.get());
  std::string out = console();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(out, match,
                               std::regex("([A-Z][a-z][a-z] [0-3][0-9])\\|([0-2][0-9]:[0-5][0-9])\\|"
                                          "([A-Z][a-z][a-z] [0-3][0-9])\n")))
      << out;
  EXPECT_EQ(match[1], match[3]);
}

// Only the first 250 characters of the template count; long output comes
// out whole, in pieces.
TEST_F(IoTest, StatusLongTemplates)
{
  auto m = new_mystuff();
  typical(m.get());
  // Fills the buffer to its last usable character, so the template is longer than the part that
  // counts.
  memset(m->progress_format, 'a', sizeof(m->progress_format) - 1);
  m->progress_format[sizeof(m->progress_format) - 1] = '\0';
  print_status_line(m.get());
  EXPECT_EQ(console(), std::string(250, 'a') + "\n");

  const std::string id(49, 'u');
  strcpy(m->v5_user_id, id.c_str());
  // The limit applies to the template, not to the output: 7 IDs of 49 characters and "|  17" make
  // 348 characters, and none may be lost.
  strcpy(m->progress_format, "%U%U%U%U%U%U%U|%C");
  print_status_line(m.get());
  std::string expected;
  for (int i = 0; i < 7; i++) expected += id;
  EXPECT_EQ(console(), expected + "|  17\n");

  // a "%" at position 249 takes its letter from position 250
  memset(m->progress_format, 'b', sizeof(m->progress_format) - 1);
  // The output has no "b" after the class number: the directive uses up position 250, and the rest
  // of the template lies past the limit.
  m->progress_format[249] = '%';
  m->progress_format[250] = 'C';
  print_status_line(m.get());
  EXPECT_EQ(console(), std::string(249, 'b') + "  17\n");
}

struct line_end_case {
  const char *name;
  int mode;
  int print_mode;
  const char *expected;
};

// In the compact self-test the line has no end at all, so what is printed next continues on it.
// The simple self-test prints no progress line in either print mode.
const line_end_case line_end_cases[] = {
    {"NormalFull", RUN_MODE_NORMAL, PRINT_MODE_FULL, "X\n"},
    {"NormalCompact", RUN_MODE_NORMAL, PRINT_MODE_COMPACT, "X\r"},
    {"SelftestFull", RUN_MODE_FULL_SELFTEST, PRINT_MODE_FULL, "X\n"},
    {"SelftestCompact", RUN_MODE_FULL_SELFTEST, PRINT_MODE_COMPACT, "X"},
    {"SimpleSelftestFull", RUN_MODE_SIMPLE_SELFTEST, PRINT_MODE_FULL, ""},
    {"SimpleSelftestCompact", RUN_MODE_SIMPLE_SELFTEST, PRINT_MODE_COMPACT, ""},
};

class StatusLineEnd : public IoTest, public ::testing::WithParamInterface<line_end_case> {};

TEST_P(StatusLineEnd, ByModes)
{
  const line_end_case &c = GetParam();
  auto m = new_mystuff();
  typical(m.get());
  m->mode = c.mode;
  m->print_mode = c.print_mode;
  strcpy(m->progress_format, "X");
  // 0 makes the header due with the next line.
  m->status_header_countdown = 0;
  print_status_line(m.get());
  if (c.mode == RUN_MODE_SIMPLE_SELFTEST) {
    EXPECT_EQ(console(), "");
    // The simple self-test must return before it touches the countdown, so a header that was due
    // stays due.
    EXPECT_EQ(m->status_header_countdown, 0);
  } else {
    EXPECT_EQ(console(), std::string("HEADER\n") + c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, StatusLineEnd, ::testing::ValuesIn(line_end_cases),
                         [](const ::testing::TestParamInfo<line_end_case> &i) { return i.param.name; });

TEST_F(IoTest, StatusHeaderRhythm)
{
  auto m = new_mystuff();
  typical(m.get());
  strcpy(m->progress_format, "L");
  // full print mode: header before lines 1, 21 and 41 of a stage
  m->status_header_countdown = 0;
  std::string expected;
  // 45 lines take in the first header and two repeats, which shows that the distance stays at 20
  // lines.
  for (int i = 1; i <= 45; i++) {
    print_status_line(m.get());
    if (i == 1 || i == 21 || i == 41) expected += "HEADER\n";
    expected += "L\n";
  }
  EXPECT_EQ(console(), expected);

  // compact print mode: once per stage
  m->print_mode = PRINT_MODE_COMPACT;
  for (int stage = 0; stage < 2; stage++) {
    // Setting the countdown to 0 is what starts a new stage. In compact mode it must not run out
    // again within the 45 lines, or a second header would appear.
    m->status_header_countdown = 0;
    for (int i = 0; i < 45; i++) print_status_line(m.get());
  }
  std::string compact;
  for (int stage = 0; stage < 2; stage++) {
    compact += "HEADER\n";
    for (int i = 0; i < 45; i++) compact += "L\r";
  }
  EXPECT_EQ(console(), compact);
}

}  // namespace
