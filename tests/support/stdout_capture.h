// Capture of standard output for tests: everything the program prints goes
// to standard output, so this is the one way to see it.
#ifndef TORQIX_TESTS_SUPPORT_STDOUT_CAPTURE_H
#define TORQIX_TESTS_SUPPORT_STDOUT_CAPTURE_H

#include <cstdio>
#include <string>
#include <sys/types.h>

// While a capture lives, file descriptor 1 goes to a temporary file: what is
// printed through printf or any other stream on that descriptor lands there.
// One capture at a time.  gtest reports a failure on standard output the
// moment it happens; such a report goes past the capture to the standard
// output of before it, so it is neither lost nor mixed into the text under
// test.
class stdout_capture {
 public:
  stdout_capture();
  stdout_capture(const stdout_capture &) = delete;
  stdout_capture &operator=(const stdout_capture &) = delete;
  ~stdout_capture() { end(); }

  // What was printed since the last take(); the capture goes on.
  std::string take();

  // Ends the capture: standard output goes where it went before, and what
  // was not taken yet is returned.
  std::string end();

 private:
  class bypass;
  static stdout_capture *&running();
  static void install_failure_bypass();

  FILE *file_ = NULL;
  int saved_ = -1;
  off_t taken_ = 0;
};

#endif  // TORQIX_TESTS_SUPPORT_STDOUT_CAPTURE_H
