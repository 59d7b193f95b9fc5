// The queue that the sharing tests run: two small assignments of one stage
// each with one known prime factor, their settings, a folder's listing and
// the check that each finished assignment's lines stand once.
#ifndef TORQIX_TESTS_SHARING_SUPPORT_H
#define TORQIX_TESTS_SHARING_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <dirent.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "e2e_support.h"
#include "run_torqix.h"

namespace sharing {

// R[23]3300019 has f = 2*6*p + 1 (class 6) between 2^25 and 2^26,
// R[10]2866499 has f = 2p + 1 between 2^22 and 2^23.
const e2e::assignment kFirst = {23, 3300019, 25, 27, "Factor=base=23,3300019,25,27\n"};
const e2e::assignment kSecond = {10, 2866499, 20, 24, "Factor=2866499,20,24\n"};
const std::string kQueue = std::string(kFirst.line) + kSecond.line;

// The user that the tests run torqix as where another user is needed.
const int kNobody = 65534;

// Makes the scratch directory enterable for every user and tells whether
// user nobody can run torqix there: "" when it can, else why not (the
// test's skip message).
inline std::string why_nobody_cannot_run(const scratch_dir &dir)
{
  std::string why;
  if (chmod(dir.path().c_str(), 0755) != 0) return "cannot open " + dir.path() + " to other users";
  return user_can_run(kNobody, dir, &why) ? "" : why;
}

// A folder of the scratch directory with exactly `mode`, whatever the umask.
inline void make_folder(const scratch_dir &dir, const std::string &name, mode_t mode)
{
  ASSERT_EQ(mkdir(dir.file(name).c_str(), mode), 0);
  ASSERT_EQ(chmod(dir.file(name).c_str(), mode), 0);
}

// Whether the system's lock table (/proc/locks), which names the holder of
// a lock, can be read here.
inline bool lock_table_readable()
{
  FILE *f = fopen("/proc/locks", "r");
  if (f != NULL) fclose(f);
  return f != NULL;
}

// What a fetch script does: a new queue holding `text` written beside the
// work file and renamed over it.
inline void rename_new_queue_in(const scratch_dir &dir, const std::string &text)
{
  dir.write("worktodo.new", text);
  ASSERT_EQ(rename(dir.file("worktodo.new").c_str(), dir.file("worktodo.txt").c_str()), 0);
}

// StopAfterFactor=1 and Checkpoints=1, with `more` ("Key=value") on top.
inline std::string settings(const std::vector<std::string> &more = {})
{
  std::vector<std::string> s = {"StopAfterFactor=1", "Checkpoints=1"};
  s.insert(s.end(), more.begin(), more.end());
  return ini_text(s);
}

// The files of a folder (the tests' output files aside) with their inode,
// size and times of change: what a run that touches nothing leaves as it
// found it.
inline std::map<std::string, std::string> listing(const std::string &folder)
{
  std::map<std::string, std::string> files;
  DIR *d = opendir(folder.c_str());
  if (d == NULL) return files;
  while (struct dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n == "." || n == ".." || n.compare(0, 7, ".stdout") == 0 || n.compare(0, 7, ".stderr") == 0) continue;
    struct stat st;
    if (lstat((folder + "/" + n).c_str(), &st) != 0) continue;
    files[n] = std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
               std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
               std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
  }
  closedir(d);
  return files;
}

// The results file holds exactly one factor line and one result line of
// each assignment in `done`, and nothing of any other; the factor divides
// the number.
inline void expect_each_line_once(const std::string &results, const std::vector<const e2e::assignment *> &done)
{
  std::vector<e2e::factor_line> factors;
  std::vector<e2e::result_line> stages;
  std::vector<std::string> other;
  e2e::parse_results(results, &factors, &stages, &other);
  EXPECT_TRUE(other.empty()) << results;
  EXPECT_EQ(factors.size(), done.size()) << results;
  EXPECT_EQ(stages.size(), done.size()) << results;
  for (const e2e::assignment *a : done) {
    int f = 0, s = 0;
    for (const e2e::factor_line &l : factors)
      if (l.base == a->base && l.exp == a->exp) {
        f++;
        EXPECT_TRUE(e2e::divides_number_decimal(a->base, a->exp, l.factor)) << l.factor;
      }
    for (const e2e::result_line &l : stages)
      if (l.base == a->base && l.exp == a->exp) {
        s++;
        EXPECT_EQ(l.factors, 1) << l.text;
      }
    EXPECT_EQ(f, 1) << a->line << results;
    EXPECT_EQ(s, 1) << a->line << results;
  }
}

}  // namespace sharing

#endif  // TORQIX_TESTS_SHARING_SUPPORT_H
