// One queue under several folders (their worktodo.txt links to it), and the
// locks of a folder and of a queue that another user shares: a second
// torqix on a queue that a running one holds is refused before it touches a
// file, whoever started it; two queues in one folder keep their rewrites
// apart.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "e2e_support.h"
#include "run_torqix.h"
#include "sharing_support.h"

namespace {

using sharing::kFirst;
using sharing::kQueue;
using sharing::kSecond;
using sharing::settings;

std::string refused_on_queue(const std::string &queue, const std::string &lock, pid_t holder)
{
  return "ERROR: another torqix works on the queue \"" + queue + "\" (process " + std::to_string(holder) +
         "): it holds \"" + lock + "\".\n"
         "       One torqix at a time can work on a queue, through any links; this one does not start.\n";
}

std::string refused_in_folder(pid_t holder)
{
  return "ERROR: another torqix runs in this folder (process " + std::to_string(holder) +
         "): it holds \"torqix.lock\".\n"
         "       One torqix at a time can work in a folder; this one does not start.\n";
}

// A torqix started in `place` is refused with `message` and status 1, and
// touches no file in any of `folders`.
void expect_refused(const scratch_dir &dir, const run_place &place, const std::string &message,
                    const std::vector<std::string> &folders)
{
  std::vector<std::map<std::string, std::string>> before;
  for (const std::string &f : folders) before.push_back(sharing::listing(dir.file(f)));
  torqix_process p(dir, {}, {}, "-" + place.subdir, place);
  run_result r = p.finish(120);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.out, message);
  for (size_t i = 0; i < folders.size(); i++)
    EXPECT_EQ(sharing::listing(dir.file(folders[i])), before[i]) << "the refused instance touched " << folders[i];
}

void make_folder(const scratch_dir &dir, const std::string &name, mode_t mode)
{
  ASSERT_EQ(mkdir(dir.file(name).c_str(), mode), 0);
  ASSERT_EQ(chmod(dir.file(name).c_str(), mode), 0);
}

// Two folders fed from one list: a/worktodo.txt and b/worktodo.txt link to
// shared/worktodo.txt.  While a's torqix holds the queue (stopped at its
// first assignment), a torqix in b, through a relative link or through an
// absolute one and a chain, is refused with the queue's name and a's
// process id, before it touches a file in either folder; a's run then works
// the queue whole, each line once.
TEST(QueueLock, OneQueueUnderTwoFolders)
{
  scratch_dir dir;
  for (const char *f : {"shared", "a", "b", "c"}) make_folder(dir, f, 0755);
  dir.write("shared/worktodo.txt", kQueue);
  for (const char *f : {"a", "b", "c"}) dir.write(std::string(f) + "/torqix.ini", settings());
  ASSERT_EQ(symlink("../shared/worktodo.txt", dir.file("a/worktodo.txt").c_str()), 0);
  ASSERT_EQ(symlink("../shared/worktodo.txt", dir.file("b/worktodo.txt").c_str()), 0);
  ASSERT_EQ(symlink(dir.file("shared/worktodo.txt").c_str(), dir.file("c/queue").c_str()), 0);
  ASSERT_EQ(symlink("queue", dir.file("c/worktodo.txt").c_str()), 0);

  run_place in_a, in_b, in_c;
  in_a.subdir = "a";
  in_b.subdir = "b";
  in_c.subdir = "c";
  torqix_process first(dir, {}, {}, "-a", in_a);
  ASSERT_TRUE(first.wait_for_output("got assignment: ")) << first.out();
  first.send(SIGSTOP);
  expect_refused(dir, in_b, refused_on_queue("../shared/worktodo.txt", "../shared/__worktodo__.lock", first.pid()),
                 {"b", "shared"});
  expect_refused(dir, in_c,
                 refused_on_queue(dir.file("shared/worktodo.txt"), dir.file("shared/__worktodo__.lock"), first.pid()),
                 {"c", "shared"});

  first.send(SIGCONT);
  run_result r = first.finish(600);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(dir.read("shared/worktodo.txt"), "");
  sharing::expect_each_line_once(dir.read("a/results.txt"), {&kFirst, &kSecond});
  EXPECT_TRUE(e2e::leftover_files(dir).empty());
}

// Two queues in one folder (shared/q1.txt and shared/q2.txt, each the work
// file of a folder of its own) are two queues: both torqix run, and each
// rewrites its queue through a temporary file of its own.  a's is stopped
// with its new queue written and not yet renamed while b works its queue
// whole; then a goes on, and both queues end right.
TEST(QueueLock, TwoQueuesInOneFolderKeepTheirRewritesApart)
{
  scratch_dir dir;
  for (const char *f : {"shared", "a", "b"}) make_folder(dir, f, 0755);
  dir.write("shared/q1.txt", kQueue);
  dir.write("shared/q2.txt", kSecond.line);
  for (const char *f : {"a", "b"}) dir.write(std::string(f) + "/torqix.ini", settings());
  ASSERT_EQ(symlink("../shared/q1.txt", dir.file("a/worktodo.txt").c_str()), 0);
  ASSERT_EQ(symlink("../shared/q2.txt", dir.file("b/worktodo.txt").c_str()), 0);
  run_place in_a, in_b;
  in_a.subdir = "a";
  in_b.subdir = "b";
  torqix_process first(dir, {}, {"TORQIX_IO_PAUSE=rename:__worktodo__.q1.txt.tmp"}, "-a", in_a);
  ASSERT_TRUE(first.wait_for_output("torqix_knobs: paused at ")) << first.out();
  EXPECT_TRUE(dir.exists("shared/__worktodo__.q1.txt.tmp"));
  torqix_process second(dir, {}, {}, "-b", in_b);
  run_result rb = second.finish(600);
  EXPECT_EQ(rb.status, 0) << rb.out;
  EXPECT_EQ(dir.read("shared/q2.txt"), "");
  first.send(SIGCONT);
  run_result ra = first.finish(600);
  EXPECT_EQ(ra.status, 0) << ra.out;
  EXPECT_EQ(dir.read("shared/q1.txt"), "");
  EXPECT_TRUE(e2e::leftover_files(dir).empty());
}

// A folder that two users share (mode 0777): root's torqix makes
// torqix.lock and its queue's lock with mode 0644, which another user may
// read but not write.  A torqix that user starts there, or in a folder of
// its own whose worktodo.txt links to that queue, is refused with root's
// process id all the same (the lock is taken through a descriptor opened
// for reading), and touches no file.
TEST(QueueLock, AnotherUserIsRefusedToo)
{
  if (getuid() != 0) GTEST_SKIP() << "needs root, to run torqix as another user";
  scratch_dir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  make_folder(dir, "work", 0777);
  make_folder(dir, "mine", 0777);
  dir.write("work/torqix.ini", settings());
  dir.write("mine/torqix.ini", settings());
  dir.write("work/worktodo.txt", kQueue);
  ASSERT_EQ(symlink("../work/worktodo.txt", dir.file("mine/worktodo.txt").c_str()), 0);
  const mode_t old_mask = umask(022);
  run_place root_place;
  root_place.subdir = "work";
  torqix_process first(dir, {}, {}, "-root", root_place);
  umask(old_mask);
  ASSERT_TRUE(first.wait_for_output("got assignment: ")) << first.out();
  first.send(SIGSTOP);
  for (const char *lock : {"work/torqix.lock", "work/__worktodo__.lock"}) {
    struct stat st;
    ASSERT_EQ(stat(dir.file(lock).c_str(), &st), 0) << lock;
    EXPECT_EQ(st.st_mode & 0777, 0644u) << lock;
  }
  struct user_case {
    const char *folder;
    std::string message;
  };
  const user_case cases[] = {
      {"work", refused_in_folder(first.pid())},
      {"mine", refused_on_queue("../work/worktodo.txt", "../work/__worktodo__.lock", first.pid())},
  };
  for (const user_case &c : cases) {
    SCOPED_TRACE(c.folder);
    run_place place;
    place.subdir = c.folder;
    place.uid = 65534;
    expect_refused(dir, place, c.message, {"work", "mine"});
  }
  first.send(SIGCONT);
  run_result r = first.finish(600);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(dir.read("work/worktodo.txt"), "");
}

}  // namespace
