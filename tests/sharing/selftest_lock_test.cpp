// The full self-test (-st, -st2) on the built program writes none of the
// folder's files and so takes no folder lock: it runs beside a torqix at
// work in the folder, and leaves no lock file in a folder without one.
// Every 300th case (34 of 9915) keeps each self-test to about a second.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <set>
#include <string>

#include "e2e_support.h"
#include "run_torqix.h"

namespace {

const char *const kSelftests[] = {"-st", "-st2"};
const char kStride[] = "TORQIX_SELFTEST_FULL_STRIDE=300";

void expect_passed(const run_result &r)
{
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(e2e::contains(r.out, "selftest PASSED!\n")) << r.out;
  EXPECT_FALSE(e2e::contains(r.out, "another torqix runs in this folder")) << r.out;
}

std::set<std::string> names(const scratch_dir &dir)
{
  std::set<std::string> found;
  DIR *d = opendir(dir.path().c_str());
  if (d == NULL) return found;
  while (struct dirent *e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") found.insert(e->d_name);
  closedir(d);
  return found;
}

// A torqix in normal work (stopped while it holds its assignment, and so
// the folder's lock) keeps no self-test from running; it then finishes its
// work as usual.
TEST(SelftestLock, RunsBesideATorqixAtWork)
{
  scratch_dir dir;
  dir.write("torqix.ini", ini_text());
  dir.write("worktodo.txt", "Factor=2866499,20,24\n");
  torqix_process worker(dir, {}, {}, "-worker");
  ASSERT_TRUE(worker.wait_for_output("got assignment: ")) << worker.out();
  worker.send(SIGSTOP);
  for (const char *option : kSelftests) {
    SCOPED_TRACE(option);
    torqix_process selftest(dir, {option}, {kStride}, "-selftest");
    expect_passed(selftest.finish(120));
  }
  EXPECT_EQ(dir.read("torqix.lock"), std::to_string(worker.pid()) + "\n");
  worker.send(SIGCONT);
  run_result r = worker.finish(600);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(dir.read("worktodo.txt"), "");
}

// In a folder without a lock file the self-test leaves none (nor any other
// file but its output).
TEST(SelftestLock, LeavesNoLockFile)
{
  for (const char *option : kSelftests) {
    SCOPED_TRACE(option);
    scratch_dir dir;
    dir.write("torqix.ini", ini_text());
    expect_passed(run_torqix(dir, {option}, {kStride}, 120));
    EXPECT_EQ(names(dir), (std::set<std::string>{"torqix.ini", ".stdout", ".stderr"}));
  }
}

}  // namespace
