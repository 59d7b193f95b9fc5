/*
 * Points descriptor 1 at a temporary file and reads back what lands there from a remembered
 * offset. The pointer behind running() marks the active capture, and the gtest listeners use it to
 * route failure reports around the file. Ending a capture takes the remainder before descriptor 1
 * is restored.
 */
#include "tests/support/stdout_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

stdout_capture::stdout_capture()
{
  install_failure_bypass();
  if (running() != NULL) {
    ADD_FAILURE() << "standard output is captured already";
    return;
  }
  // Without this flush, text buffered before the capture would land in the file.
  fflush(stdout);
  file_ = tmpfile();
  saved_ = dup(1);
  if (file_ == NULL || saved_ < 0 || dup2(fileno(file_), 1) < 0) {
    ADD_FAILURE() << "standard output cannot be captured";
    return;
  }
  running() = this;
}

std::string stdout_capture::take()
{
  std::string s;
  if (file_ == NULL) return s;
  fflush(stdout);
  char buf[4096];
  ssize_t n;
  // pread leaves the file offset alone; descriptor 1 shares that offset after dup2, so seeking
  // here would move where the next output goes.
  while ((n = pread(fileno(file_), buf, sizeof(buf), taken_)) > 0) {
    s.append(buf, (size_t)n);
    taken_ += n;
  }
  return s;
}

std::string stdout_capture::end()
{
  std::string rest = take();
  if (running() == this) {
    dup2(saved_, 1);
    running() = NULL;
  }
  if (saved_ >= 0) close(saved_);
  saved_ = -1;
  if (file_ != NULL) fclose(file_);
  file_ = NULL;
  return rest;
}

stdout_capture *&stdout_capture::running()
{
  static stdout_capture *capture = NULL;
  return capture;
}

// Two listeners around gtest's printer: the first points descriptor 1 back
// at the old standard output for a failure report, the second at the
// capture again.
class stdout_capture::bypass : public ::testing::EmptyTestEventListener {
 public:
  explicit bypass(bool around) : around_(around) {}
  void OnTestPartResult(const ::testing::TestPartResult &) override
  {
    stdout_capture *c = running();
    if (c == NULL) return;
    // Buffered text must reach the current target before the switch: captured text ahead of the
    // report, the report itself after it.
    fflush(stdout);
    dup2(around_ ? c->saved_ : fileno(c->file_), 1);
  }

 private:
  bool around_;
};

void stdout_capture::install_failure_bypass()
{
  static const bool installed = [] {
    ::testing::TestEventListeners &l = ::testing::UnitTest::GetInstance()->listeners();
    ::testing::TestEventListener *printer = l.Release(l.default_result_printer());
    l.Append(new bypass(true));
    if (printer != NULL) l.Append(printer);
    l.Append(new bypass(false));
    return true;
  }();
  (void)installed;
}
