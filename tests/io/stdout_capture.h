// Capture of standard output for tests: everything the program prints goes
// to standard output, so this is the one way to see it.
#ifndef TORQIX_TESTS_STDOUT_CAPTURE_H
#define TORQIX_TESTS_STDOUT_CAPTURE_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/types.h>
#include <unistd.h>

namespace iotest {

// While a capture lives, file descriptor 1 goes to a temporary file: what is
// printed through printf or any other stream on that descriptor lands there.
// One capture at a time.  gtest reports a failure on standard output the
// moment it happens; such a report goes past the capture to the standard
// output of before it, so it is neither lost nor mixed into the text under
// test.
class stdout_capture {
 public:
  stdout_capture()
  {
    install_failure_bypass();
    if (running() != NULL) {
      ADD_FAILURE() << "standard output is captured already";
      return;
    }
    fflush(stdout);
    file_ = tmpfile();
    saved_ = dup(1);
    if (file_ == NULL || saved_ < 0 || dup2(fileno(file_), 1) < 0) {
      ADD_FAILURE() << "standard output cannot be captured";
      return;
    }
    running() = this;
  }
  stdout_capture(const stdout_capture &) = delete;
  stdout_capture &operator=(const stdout_capture &) = delete;
  ~stdout_capture() { end(); }

  // What was printed since the last take(); the capture goes on.
  std::string take()
  {
    std::string s;
    if (file_ == NULL) return s;
    fflush(stdout);
    char buf[4096];
    ssize_t n;
    while ((n = pread(fileno(file_), buf, sizeof(buf), taken_)) > 0) {
      s.append(buf, (size_t)n);
      taken_ += n;
    }
    return s;
  }

  // Ends the capture: standard output goes where it went before, and what
  // was not taken yet is returned.
  std::string end()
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

 private:
  static stdout_capture *&running()
  {
    static stdout_capture *capture = NULL;
    return capture;
  }

  // Two listeners around gtest's printer: the first points descriptor 1 back
  // at the old standard output for a failure report, the second at the
  // capture again.
  class bypass : public ::testing::EmptyTestEventListener {
   public:
    explicit bypass(bool around) : around_(around) {}
    void OnTestPartResult(const ::testing::TestPartResult &) override
    {
      stdout_capture *c = running();
      if (c == NULL) return;
      fflush(stdout);
      dup2(around_ ? c->saved_ : fileno(c->file_), 1);
    }

   private:
    bool around_;
  };

  static void install_failure_bypass()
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

  FILE *file_ = NULL;
  int saved_ = -1;
  off_t taken_ = 0;
};

}  // namespace iotest

#endif  // TORQIX_TESTS_STDOUT_CAPTURE_H
