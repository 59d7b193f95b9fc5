// Shared helpers of the io tests: a fresh working directory per test, a
// captured standard output, whole-file reads and writes, and a fault hook.
#ifndef TORQIX_TESTS_IO_SUPPORT_H
#define TORQIX_TESTS_IO_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "include/torqix.h"
#include "io/safe_write.h"
#include "stdout_capture.h"

namespace iotest {

// The notice of the add-file merge after each of its warnings.
const char ADD_FILE_NOTICE[] = "         Disabled worktodo.add feature until restart of torqix!\n";

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
  return remove(path);
}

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

inline bool exists(const char *name)
{
  struct stat st;
  return lstat(name, &st) == 0;
}

// Fault injection: fail the n-th call (counted from 1) of one step, or every
// call of it from the n-th on.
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

// A state record with every field zero.
inline std::unique_ptr<mystuff_t> new_mystuff()
{
  return std::unique_ptr<mystuff_t>(new mystuff_t());
}

// Each test runs in a directory of its own, with standard output captured.
class IoTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_NE(getcwd(old_dir_, sizeof(old_dir_)), nullptr);
    strcpy(dir_, "/tmp/torqix_io_XXXXXX");
    ASSERT_NE(mkdtemp(dir_), nullptr);
    ASSERT_EQ(chdir(dir_), 0);
    capture_.reset(new stdout_capture());
  }

  void TearDown() override
  {
    io_fault_hook = NULL;
    // a failing test's messages, printed while the capture ran, are shown
    const std::string rest = capture_->end();
    if (HasFailure()) fputs(rest.c_str(), stdout);
    ASSERT_EQ(chdir(old_dir_), 0);
    nftw(dir_, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
  }

  // Everything printed on standard output since the last call.
  std::string console() { return capture_->take(); }

 private:
  char old_dir_[4096];
  char dir_[64];
  std::unique_ptr<stdout_capture> capture_;
};

}  // namespace iotest

#endif  // TORQIX_TESTS_IO_SUPPORT_H
