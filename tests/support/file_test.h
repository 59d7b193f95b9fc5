// Tests of code that reads and writes files by plain names: a working
// directory of its own per test, whole-file reads and writes, failures
// injected into the steps of a safe write, and a fixture with standard
// output captured.
#ifndef TORQIX_TESTS_SUPPORT_FILE_TEST_H
#define TORQIX_TESTS_SUPPORT_FILE_TEST_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ftw.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "io/safe_write.h"
#include "tests/support/stdout_capture.h"

namespace tqtest {

// Reads a whole file; "<missing>" when it cannot be opened.
inline std::string read_file(const char *name)
{
  FILE *f = fopen(name, "rb");
  if (f == NULL) return "<missing>";
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

inline void write_file(const char *name, const std::string &content)
{
  FILE *f = fopen(name, "wb");
  ASSERT_NE(f, nullptr) << name;
  ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
  ASSERT_EQ(fclose(f), 0);
}

// The name exists, as whatever kind of file (a link is not followed).
inline bool exists(const char *name)
{
  struct stat st;
  return lstat(name, &st) == 0;
}

// A fresh directory under the temporary directory as the working directory
// while it lives; then the old one again, and the new one removed with all
// it holds.
class working_dir {
 public:
  working_dir()
  {
    if (getcwd(old_, sizeof(old_)) == nullptr) {
      ADD_FAILURE() << "no working directory";
      return;
    }
    const char *tmp = getenv("TMPDIR");
    path_ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/torqix_test_XXXXXX";
    if (mkdtemp(&path_[0]) == nullptr || chdir(path_.c_str()) != 0) {
      ADD_FAILURE() << "cannot make or enter " << path_;
      path_.clear();
    }
  }
  working_dir(const working_dir &) = delete;
  working_dir &operator=(const working_dir &) = delete;
  ~working_dir()
  {
    if (path_.empty()) return;
    if (chdir(old_) != 0) ADD_FAILURE() << "cannot go back to " << old_;
    nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }
  const std::string &path() const { return path_; }

 private:
  static int remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }
  char old_[4096] = "";
  std::string path_;
};

// Fault injection into the steps of a safe write (io/safe_write.h): fail the
// n-th call (counted from 1) of one step, or every call of it from the n-th
// on.
struct fault_plan {
  int step = 0;
  int nth = 0;
  bool from_then_on = false;
  int seen = 0;
};
inline fault_plan &plan()
{
  static fault_plan p;
  return p;
}
inline int fault_hook(int step, const char *)
{
  fault_plan &p = plan();
  if (step != p.step) return 0;
  p.seen++;
  return p.seen == p.nth || (p.from_then_on && p.seen >= p.nth);
}
inline void inject(int step, int nth, bool from_then_on = false)
{
  plan() = fault_plan();
  plan().step = step;
  plan().nth = nth;
  plan().from_then_on = from_then_on;
  io_fault_hook = fault_hook;
}

// Each test runs in a working directory of its own, with standard output
// captured; injected faults end with the test.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    dir_.reset(new working_dir());
    capture_.reset(new stdout_capture());
  }

  void TearDown() override
  {
    io_fault_hook = NULL;
    // a failing test's messages, printed while the capture ran, are shown
    const std::string rest = capture_->end();
    if (HasFailure()) fputs(rest.c_str(), stdout);
    dir_.reset();
  }

  // Everything printed on standard output since the last call.
  std::string console() { return capture_->take(); }

 private:
  std::unique_ptr<working_dir> dir_;
  std::unique_ptr<stdout_capture> capture_;
};

}  // namespace tqtest

#endif  // TORQIX_TESTS_SUPPORT_FILE_TEST_H
