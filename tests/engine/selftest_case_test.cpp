// The self-test window, the verdict of a case, and whole self-test cases
// through tf with scripted launchers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/classes.h"
#include "engine/selftest_case.h"
#include "engine/tf.h"
#include "engine_support.h"
#include "engine/checkpoint.h"

namespace {

// the window by signed 128-bit arithmetic: a start below zero leaves k_min
void window_ref(unsigned long long k_hint, int type, int offset, unsigned long long *k_min,
                unsigned long long *k_max)
{
  // Type 2 uses a distance, a rounding step and a width a hundred times those of the other types.
  // The width is twice the distance in both.
  __int128 d = type == 2 ? 100000000000LL : 1000000000LL;
  __int128 a = type == 2 ? 50000000000LL : 500000000LL;
  __int128 w = type == 2 ? 200000000000LL : 2000000000LL;
  // Rounds the hint down to the step, then goes back by the distance and the offset. Signed
  // 128-bit arithmetic lets the start go below zero, where unsigned 64-bit arithmetic would wrap
  // to a huge value.
  __int128 lo = (__int128)k_hint - (__int128)(k_hint % (unsigned long long)a) - d - offset;
  // The lower bound is only ever raised; a negative or smaller start leaves the bit level's own
  // bound.
  if (lo >= 0 && lo > (__int128)*k_min) *k_min = (unsigned long long)lo;
  __int128 hi = lo + w;
  // The upper bound comes down only while the hint stays inside. It is also replaced when raising
  // k_min has left the range empty. The end follows from the unclamped start, even a negative one.
  if ((__int128)k_hint <= hi && ((__int128)*k_max > hi || *k_min > *k_max)) *k_max = (unsigned long long)hi;
}

struct factor_words {
  unsigned int w2, w1, w0;
};

factor_words expected_factor(unsigned long long k, unsigned int exp)
{
  unsigned __int128 f = (unsigned __int128)k * 2 * exp + 1;
  // Highest word first, as in the result buffer. The casts keep 96 bits, and anything of f above
  // them is dropped.
  return {(unsigned int)(f >> 64), (unsigned int)(f >> 32), (unsigned int)f};
}

}  // namespace

TEST(SelftestWindow, Table)
{
  const unsigned long long kLow = 1000, kHigh = 1ULL << 62;
  const struct {
    // The hints cover a start well above zero, starts below zero, and 120000000000 with type 2,
    // where the start is exactly 0 and so does not raise k_min.
    unsigned long long k_hint;
    int type;
    int offset;
  } cases[] = {
      {1234567890123ULL, 0, 0},        {1234567890123ULL, 0, 24999999}, {1234567890123ULL, 2, 0},
      {1234567890123ULL, 2, 24999999}, {999999999999999ULL, 0, 0},      {999999999999999ULL, 2, 24999999},
      {1500, 0, 0},                    {1500, 2, 24999999},             {1600000000ULL, 0, 24999999},
      {1600000000ULL, 2, 0},           {120000000000ULL, 2, 0},         {1025000000ULL, 0, 24999999},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.k_hint);
    SCOPED_TRACE(c.type * 100000000 + c.offset);
    unsigned long long k_min = kLow, k_max = kHigh, rmin = kLow, rmax = kHigh;
    selftest_window(c.k_hint, c.type, c.offset, &k_min, &k_max);
    window_ref(c.k_hint, c.type, c.offset, &rmin, &rmax);
    EXPECT_EQ(k_min, rmin);
    EXPECT_EQ(k_max, rmax);
    // These three checks do not use the reference: whatever the window, it contains the hint and
    // is no wider than its type allows.
    EXPECT_LE(k_min, c.k_hint);
    EXPECT_GE(k_max, c.k_hint);
    EXPECT_LE(k_max - k_min, c.type == 2 ? 200000000000ULL : 2000000000ULL);
  }
}

TEST(SelftestWindow, ExampleAndBounds)
{
  // k_hint rounded down to 5e8, less 1e9, and 2e9 wide
  unsigned long long k_min = 1000, k_max = 1ULL << 62;
  selftest_window(1234567890123ULL, 0, 0, &k_min, &k_max);
  EXPECT_EQ(k_min, 1233500000000ULL);
  EXPECT_EQ(k_max, 1235500000000ULL);

  // the offset shifts the window down
  k_min = 1000, k_max = 1ULL << 62;
  selftest_window(1234567890123ULL, 0, 24999999, &k_min, &k_max);
  EXPECT_EQ(k_min, 1233500000000ULL - 24999999);
  EXPECT_EQ(k_max, 1235500000000ULL - 24999999);

  // a bit level narrower than the window keeps its own bounds
  k_min = 1234000000000ULL, k_max = 1235000000000ULL;
  // The type 2 window would run from 1100000000000 to 1300000000000. Both ends lie outside the
  // given bounds, so neither bound moves.
  selftest_window(1234567890123ULL, 2, 0, &k_min, &k_max);
  EXPECT_EQ(k_min, 1234000000000ULL);
  EXPECT_EQ(k_max, 1235000000000ULL);

  // below the distance: the start wraps and the bit level's k_min stays
  k_min = 77, k_max = 1ULL << 62;
  selftest_window(5000, 0, 0, &k_min, &k_max);
  EXPECT_EQ(k_min, 77u);
  // The rounded hint is 0, so the start would be -1000000000 and the end 1000000000. The unsigned
  // expression wraps on the way and comes back to that same end.
  EXPECT_EQ(k_max, 5000ULL - 5000 - 1000000000ULL + 2000000000ULL);
}

class SelftestVerdict : public engine_fixture {
 protected:
  void SetUp() override
  {
    engine_fixture::SetUp();
    // In this mode a pass is printed as well, so the table below can check the text of every
    // verdict.
    m->mode = RUN_MODE_FULL_SELFTEST;
  }
  void fill(unsigned int count, const std::vector<factor_words> &slots)
  {
    // The whole buffer is filled with a marker first, so a verdict that read a slot the case did
    // not fill would not match or would print the marker.
    for (unsigned int &w : res_buffer) w = 0xDEADBEEF;
    // The count is separate from the number of slots, because more factors can be counted than the
    // buffer keeps. Slot i occupies words 3i + 1 to 3i + 3.
    res_buffer[0] = count;
    for (size_t i = 0; i < slots.size(); i++) {
      res_buffer[3 * i + 1] = slots[i].w2;
      res_buffer[3 * i + 2] = slots[i].w1;
      res_buffer[3 * i + 3] = slots[i].w0;
    }
  }
};

TEST_F(SelftestVerdict, Table)
{
  const unsigned long long k = 1500000000123ULL;
  const factor_words f = expected_factor(k, m->exp);
  const factor_words other = {1, 2, 3};
  // Differs from the true factor in the lowest word only, so a comparison that skipped that word
  // would pass it.
  const factor_words near = {f.w2, f.w1, f.w0 + 2};
  std::vector<factor_words> ten_others(10, other);
  std::vector<factor_words> found_last(9, other);
  found_last.push_back(f);

  const std::string failed = "ERROR: selftest failed for R[10]422057!\n" +
                             fmt("  expected result: %08X %08X %08X\n", f.w2, f.w1, f.w0);
  const std::string rep_f = fmt("  reported result: %08X %08X %08X\n", f.w2, f.w1, f.w0);
  const std::string rep_o = "  reported result: 00000001 00000002 00000003\n";
  const std::string rep_n = fmt("  reported result: %08X %08X %08X\n", near.w2, near.w1, near.w0);
  std::string ten_lines;
  for (int i = 0; i < 10; i++) ten_lines += rep_o;

  const struct {
    const char *name;
    unsigned int count;
    std::vector<factor_words> slots;
    int verdict;
    // A pass needs the expected factor in exactly one slot: the same factor twice fails. At most
    // ten slots are read, so a count of 12 still finds a match in slot 10, and a count of 11
    // prints ten lines.
    std::string output;
  } cases[] = {
      {"no factor", 0, {}, TF_SELFTEST_NO_FACTOR, "ERROR: selftest failed for R[10]422057\n  no factor found\n"},
      {"one match", 1, {f}, TF_SELFTEST_PASSED, "selftest for R[10]422057 passed!\n"},
      {"among others", 3, {other, f, other}, TF_SELFTEST_PASSED, "selftest for R[10]422057 passed!\n"},
      {"in slot 10 of 12", 12, found_last, TF_SELFTEST_PASSED, "selftest for R[10]422057 passed!\n"},
      {"duplicate", 2, {f, f}, TF_SELFTEST_WRONG_FACTOR, failed + rep_f + rep_f},
      {"wrong factor", 1, {near}, TF_SELFTEST_WRONG_FACTOR, failed + rep_n},
      {"beyond slot 10", 11, ten_others, TF_SELFTEST_WRONG_FACTOR, failed + ten_lines},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    fill(c.count, c.slots);
    stdout_capture cap;
    int verdict = selftest_verdict(m, k);
    // The capture ends before the expectations, so their own messages go to the real output.
    std::string out = cap.end();
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(out, c.output);
  }

  // the start-up self-test keeps quiet about a pass, not about a failure
  m->mode = RUN_MODE_SIMPLE_SELFTEST;
  fill(1, {f});
  {
    stdout_capture cap;
    EXPECT_EQ(selftest_verdict(m, k), TF_SELFTEST_PASSED);
    EXPECT_EQ(cap.end(), "");
  }
  fill(0, {});
  {
    stdout_capture cap;
    EXPECT_EQ(selftest_verdict(m, k), TF_SELFTEST_NO_FACTOR);
    EXPECT_EQ(cap.end(), "ERROR: selftest failed for R[10]422057\n  no factor found\n");
  }
}

TEST_F(SelftestVerdict, FactorBeyond64And96Bits)
{
  // The first factor takes about 82 bits and so needs the third word. The second stays just under
  // 2^96. The last is close to 2^97, so the buffer can hold only its low 96 bits, and the verdict
  // has to match on those.
  const struct {
    unsigned long long k;
    unsigned int exp;
  } cases[] = {{1ULL << 62, 422057}, {(1ULL << 63) + 5, 4294967291u}, {0xFFFFFFFFFFFFFFFFULL, 4294967291u}};
  for (const auto &c : cases) {
    m->exp = c.exp;
    factor_words f = expected_factor(c.k, c.exp);
    fill(1, {f});
    stdout_capture cap;
    EXPECT_EQ(selftest_verdict(m, c.k), TF_SELFTEST_PASSED) << c.k;
  }
}

// ------------------------------------------------- whole cases through tf

class SelftestCase : public engine_fixture {
 protected:
  // As a member it is built before SetUp and destroyed after TearDown, so the scripted launchers
  // are in place for the whole test.
  scripted_launchers launchers;
  unsigned long long k_hint = 0;

  void SetUp() override
  {
    engine_fixture::SetUp();
    m->mode = RUN_MODE_SIMPLE_SELFTEST;
    // A fixed offset makes the window predictable, so the tests can work it out with window_ref.
    m->selftest_random_offset = 12345678;
    k_hint = find_k(true);
  }
  // a k inside 2^60 .. 2^61 whose class is (or is not) needed for base 10
  unsigned long long find_k(bool wanted)
  {
    const remainder_entry_t *e = table_entry(m, 10);
    // With exponent 422057 this k gives f of about 1.27e18, between 2^60 = 1.15e18 and 2^61 =
    // 2.31e18. The search moves on by a few steps only and stays in that range.
    unsigned long long k = 1500000000000ULL;
    while (needed_ref(m->exp, k, e) != wanted) k++;
    return k;
  }
  // a launcher that reports the case's factor, the way a kernel would
  void report_factor_in_class(unsigned long long k)
  {
    // Being static, the value needs no capture and outlives this function. A later call changes
    // what a launcher installed earlier reports.
    static unsigned long long known;
    known = k;
    g_script.on_class = [](const launcher_call &, mystuff_t *mm) {
      factor_words f = expected_factor(known, mm->exp);
      // The count goes into the buffer as well as into the return value, and the factor follows
      // with its highest word first.
      mm->h_RES[0] = 1;
      mm->h_RES[1] = f.w2;
      mm->h_RES[2] = f.w1;
      mm->h_RES[3] = f.w0;
      return 1;
    };
  }
  int run(std::string *out, unsigned long long k, int kernel = KERNEL_AUTO)
  {
    stdout_capture cap;
    // The class passed to tf is that of the hint, so the case runs the one class that holds the
    // known factor.
    int r = tf(m, (int)(k % CLASS_COUNT), k, kernel);
    *out = cap.end();
    return r;
  }
};

TEST_F(SelftestCase, SimpleSelftestPassesSilently)
{
  m->verbosity = 1;
  report_factor_in_class(k_hint);
  std::string out;
  EXPECT_EQ(run(&out, k_hint, KERNEL_75BIT_MUL32), TF_SELFTEST_PASSED);
  // A pass in this mode prints nothing, even at verbosity 1.
  EXPECT_EQ(out, "");
  ASSERT_EQ(g_script.calls.size(), 1u);
  // f = 2kp + 1 reaches 2^60 where k reaches about 2^59 / p, so the level's k range runs between
  // the bounds for 60 and 61. The window then narrows it around the hint.
  unsigned long long k_min = calculate_k(m->exp, 60), k_max = calculate_k(m->exp, 61);
  window_ref(k_hint, 0, m->selftest_random_offset, &k_min, &k_max);
  // The lower bound is rounded down to a multiple of the class count, so that adding the class
  // number gives the first k of that class. The upper bound is passed on without rounding.
  k_min -= k_min % CLASS_COUNT;
  EXPECT_EQ(g_script.calls[0].k_min, k_min + k_hint % CLASS_COUNT);
  EXPECT_EQ(g_script.calls[0].k_max, k_max);
  EXPECT_EQ(g_script.calls[0].kernel, KERNEL_75BIT_MUL32);
  EXPECT_EQ(m->classes_done, 1);
}

TEST_F(SelftestCase, WideWindowForSt2)
{
  // With the type set to 2 the expected window is the wide one; the kernel is left to automatic
  // choice here.
  m->selftest_type = 2;
  report_factor_in_class(k_hint);
  std::string out;
  EXPECT_EQ(run(&out, k_hint), TF_SELFTEST_PASSED);
  ASSERT_EQ(g_script.calls.size(), 1u);
  unsigned long long k_min = calculate_k(m->exp, 60), k_max = calculate_k(m->exp, 61);
  window_ref(k_hint, 2, m->selftest_random_offset, &k_min, &k_max);
  k_min -= k_min % CLASS_COUNT;
  EXPECT_EQ(g_script.calls[0].k_min, k_min + k_hint % CLASS_COUNT);
  EXPECT_EQ(g_script.calls[0].k_max, k_max);
}

TEST_F(SelftestCase, FullSelftestOutput)
{
  m->mode = RUN_MODE_FULL_SELFTEST;
  report_factor_in_class(k_hint);
  unsigned long long k_min = calculate_k(m->exp, 60), k_max = calculate_k(m->exp, 61);
  window_ref(k_hint, 0, m->selftest_random_offset, &k_min, &k_max);
  k_min -= k_min % CLASS_COUNT;
  const std::string k_lines = fmt(" k_min =  %llu\n k_hint = %llu\n k_max =  %llu\n", k_min, k_hint, k_max);
  for (int verbosity : {0, 1, 2}) {
    SCOPED_TRACE(verbosity);
    m->verbosity = verbosity;
    std::string out;
    EXPECT_EQ(run(&out, k_hint), TF_SELFTEST_PASSED);
    // The record's ghz_days is read after the run, so the expected text uses the value the run
    // left there.
    std::string want = fmt("Starting trial factoring R[10]422057 from 2^60 to 2^61 (%.2f GHz-days)\n",
                           m->ghz_days);
    // Each verbosity level adds lines between the same first and last ones, so the expected text
    // is put together in printing order.
    if (verbosity >= 1) want += "INFO: Testing 960 out of 4620 classes.\n";
    if (verbosity >= 2) want += k_lines;
    if (verbosity >= 1) want += "Using GPU kernel \"64bit_mul32\"\n";
    want += "found 1 factor for R[10]422057 from 2^60 to 2^61 [torqix 0.21 64bit_mul32]\n";
    want += "selftest for R[10]422057 passed!\n";
    want += "tf(): total time spent: ";
    // Only the part before the elapsed time is compared, because that time differs from run to
    // run. The check after it covers the end of the output.
    EXPECT_EQ(out.substr(0, want.size()), want);
    EXPECT_EQ(out.substr(out.size() - 2), "\n\n");
  }
}

// A class that the residue table drops runs no launcher; the verdict must
// not be taken from what an earlier case left in the result buffer.
TEST_F(SelftestCase, FilteredClassIsNoFactorWhateverTheBufferHeld)
{
  unsigned long long dropped = find_k(false);
  factor_words f = expected_factor(dropped, m->exp);
  for (int mode : {RUN_MODE_SIMPLE_SELFTEST, RUN_MODE_FULL_SELFTEST}) {
    SCOPED_TRACE(mode);
    m->mode = mode;
    // The buffer is loaded with the very factor the case looks for, again for each mode. If tf
    // took its verdict from these words, it would report a pass for a class that never ran.
    res_buffer[0] = 1;
    res_buffer[1] = f.w2;
    res_buffer[2] = f.w1;
    res_buffer[3] = f.w0;
    std::string out;
    EXPECT_EQ(run(&out, dropped), TF_SELFTEST_NO_FACTOR);
    // Shows that the class was filtered out, and not run without finding a factor.
    EXPECT_TRUE(g_script.calls.empty());
    EXPECT_NE(out.find("ERROR: selftest failed for R[10]422057\n  no factor found\n"), std::string::npos) << out;
  }
}

TEST_F(SelftestCase, LeavesCheckpointsAndAddFileAlone)
{
  // The checkpoint names the last class, 4619, with 4 factors. A run that resumed from it would
  // have no class left and would call no launcher.
  checkpoint_write(10, m->exp, 60, 61, 4619, 4);
  m->checkpoints = 1;
  // A delay of 0, an add file that exists and a last check 1000 seconds ago, against a delay of
  // 30, make both a checkpoint write and an add file check due.
  m->checkpoint_delay = 0;
  m->work_file_add_delay = 30;
  m->timer_last_addfilecheck.tv_sec -= 1000;
  FILE *f = fopen("worktodo.add", "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  m->stop_after_factor = STOP_AFTER_FACTOR_CLASS;
  for (int mode : {RUN_MODE_SIMPLE_SELFTEST, RUN_MODE_FULL_SELFTEST}) {
    m->mode = mode;
    // Both modes append to the same list, so it is emptied to count the calls of one run.
    g_script.calls.clear();
    report_factor_in_class(k_hint);
    std::string out;
    EXPECT_EQ(run(&out, k_hint), TF_SELFTEST_PASSED);
    EXPECT_EQ(g_script.calls.size(), 1u) << "the checkpoint was not resumed";
    EXPECT_EQ(out.find("checkpoint"), std::string::npos);
    int cls, factors;
    // Reading back the same class and factor count shows that the run neither rewrote nor deleted
    // the checkpoint.
    ASSERT_EQ(checkpoint_read(10, m->exp, 60, 61, &cls, &factors), 1);
    EXPECT_EQ(cls, 4619);
    EXPECT_EQ(factors, 4);
    EXPECT_EQ(m->addfile_status, 0);
  }
}

TEST_F(SelftestCase, StopAndCudaError)
{
  std::string out;
  m->print_mode = PRINT_MODE_COMPACT;
  // The stop request is set before the run, so tf gives TF_QUIT and no verdict; in compact mode a
  // line break is all it prints.
  m->exit_requests.store(1);
  EXPECT_EQ(run(&out, k_hint), TF_QUIT);
  EXPECT_EQ(out, "\n");
  // The request has to be cleared, or the second part would stop as well and never reach the CUDA
  // error.
  m->exit_requests.store(0);

  // Selecting device -1 fails and leaves an error for cudaGetLastError to report. The launcher
  // itself returns 0, so tf can learn of the failure only by asking CUDA, and must return TF_ERROR
  // rather than a verdict of no factor.
  g_script.on_class = [](const launcher_call &, mystuff_t *) {
    (void)cudaSetDevice(-1);
    return 0;
  };
  EXPECT_EQ(run(&out, k_hint), TF_ERROR);
  EXPECT_NE(out.find("ERROR: cudaGetLastError() returned"), std::string::npos);
}
