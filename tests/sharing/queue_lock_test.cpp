// One queue under several folders (their worktodo.txt links to it), and the
// locks of a folder and of a queue that another user shares: a second
// torqix on a queue that a running one holds is refused before it touches a
// file, whoever started it; two queues in one folder keep their rewrites
// apart.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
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

using sharing::lock_table_readable;
using sharing::make_folder;

// Two folders fed from one list: a/worktodo.txt and b/worktodo.txt link to
// shared/worktodo.txt.  While a's torqix holds the queue (stopped at its
// first assignment), a torqix in b, through a relative link or through an
// absolute one and a chain, is refused with the queue's name and a's
// process id, before it touches a file in either folder (b's lock file of
// an earlier run included: no id is written before every lock is held);
// a's run then works the queue whole, each line once.
TEST(QueueLock, OneQueueUnderTwoFolders)
{
  scratch_dir dir;
  for (const char *f : {"shared", "a", "b", "c"}) make_folder(dir, f, 0755);
  dir.write("shared/worktodo.txt", kQueue);
  for (const char *f : {"a", "b", "c"}) dir.write(std::string(f) + "/torqix.ini", settings());
  // b's lock file of an earlier run: a refused start leaves it as it is
  dir.write("b/torqix.lock", "999\n");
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
  scratch_dir dir;
  const std::string why = sharing::why_nobody_cannot_run(dir);
  if (!why.empty()) GTEST_SKIP() << why;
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
    place.uid = sharing::kNobody;
    expect_refused(dir, place, c.message, {"work", "mine"});
  }
  first.send(SIGCONT);
  run_result r = first.finish(600);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(dir.read("work/worktodo.txt"), "");
}

// Root runs torqix with umask 077 in a folder that two users share (mode
// 0777, its queue and results mode 0666): the lock files are made readable
// for every user all the same (0644), so that another user's torqix
// started there is refused, and does not run the same assignments beside
// root's.  A lock file that another user cannot open at all (made 0600, as
// by an older version) is a start refused too, with the reason and what
// to do; root's next run makes it readable again.
TEST(QueueLock, LockFilesMadeUnderAnyUmask)
{
  scratch_dir dir;
  const std::string why = sharing::why_nobody_cannot_run(dir);
  if (!why.empty()) GTEST_SKIP() << why;
  make_folder(dir, "work", 0777);
  dir.write("work/torqix.ini", settings());
  dir.write("work/worktodo.txt", kQueue);
  dir.write("work/results.txt", "");
  for (const char *f : {"work/torqix.ini", "work/worktodo.txt", "work/results.txt"})
    ASSERT_EQ(chmod(dir.file(f).c_str(), 0666), 0);
  run_place root_place, nobody;
  root_place.subdir = nobody.subdir = "work";
  nobody.uid = sharing::kNobody;
  const char *const locks[] = {"work/torqix.lock", "work/__worktodo__.lock"};
  auto modes = [&]() {
    std::string m;
    for (const char *lock : locks) {
      struct stat st;
      m += stat(dir.file(lock).c_str(), &st) == 0 ? std::to_string(st.st_mode & 0777) + " " : "missing ";
    }
    return m;
  };
  const std::string readable = std::to_string(0644) + " " + std::to_string(0644) + " ";
  {
    const mode_t old_mask = umask(077);
    torqix_process first(dir, {}, {}, "-root", root_place);
    umask(old_mask);
    ASSERT_TRUE(first.wait_for_output("got assignment: ")) << first.out();
    first.send(SIGSTOP);
    EXPECT_EQ(modes(), readable);
    expect_refused(dir, nobody, refused_in_folder(first.pid()), {"work"});
    // a refused start leaves the lock files as they are, their modes too
    for (const char *lock : locks) ASSERT_EQ(chmod(dir.file(lock).c_str(), 0600), 0);
    expect_refused(dir, root_place, refused_in_folder(first.pid()), {"work"});
    for (const char *lock : locks) ASSERT_EQ(chmod(dir.file(lock).c_str(), 0644), 0);
    first.send(SIGCONT);
    run_result r = first.finish(600);
    EXPECT_EQ(r.status, 0) << r.out;
  }
  EXPECT_EQ(dir.read("work/worktodo.txt"), "");
  sharing::expect_each_line_once(dir.read("work/results.txt"), {&kFirst, &kSecond});

  dir.write("work/worktodo.txt", kSecond.line);
  for (const char *lock : locks) ASSERT_EQ(chmod(dir.file(lock).c_str(), 0600), 0);
  expect_refused(dir, nobody,
                 "ERROR: can't open the lock file \"torqix.lock\" (Permission denied); this torqix does not start:\n"
                 "       another torqix may hold it.  When none runs in this folder, the file can be removed.\n",
                 {"work"});
  torqix_process again(dir, {}, {}, "-again", root_place);
  run_result r = again.finish(600);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(modes(), readable);
}

// A torqix at work on a queue (B, stopped at its first assignment) while a
// link on the way to the queue changes; B keeps to the queue it found at
// its start until it ends, and no second torqix works on it.
//  - Re-pointed: B's worktodo.txt links to ../q1/worktodo.txt and is made
//    to link to ../q2/worktodo.txt, whose own torqix then runs (not
//    refused: B never takes q2's work).
//  - A folder link swapped, as deploy scripts do: B's worktodo.txt links to
//    ../cur/worktodo.txt, cur to q1, then cur to q2.
// B records each finished stage in q1, where it came from, and works q1
// whole; q2's torqix works q2 whole; each line is done once.
TEST(QueueLock, ALinkChangedWhileTorqixRuns)
{
  for (bool folder_link : {false, true}) {
    SCOPED_TRACE(folder_link ? "a folder link swapped" : "a link re-pointed");
    scratch_dir dir;
    for (const char *f : {"q1", "q2", "b"}) make_folder(dir, f, 0755);
    dir.write("q1/worktodo.txt", kFirst.line);
    dir.write("q2/worktodo.txt", kSecond.line);
    for (const char *f : {"q2", "b"}) dir.write(std::string(f) + "/torqix.ini", settings());
    if (folder_link) {
      ASSERT_EQ(symlink("q1", dir.file("cur").c_str()), 0);
      ASSERT_EQ(symlink("../cur/worktodo.txt", dir.file("b/worktodo.txt").c_str()), 0);
    } else {
      ASSERT_EQ(symlink("../q1/worktodo.txt", dir.file("b/worktodo.txt").c_str()), 0);
    }
    run_place in_b, in_q2;
    in_b.subdir = "b";
    in_q2.subdir = "q2";
    torqix_process b(dir, {}, {}, "-b", in_b);
    ASSERT_TRUE(b.wait_for_output("got assignment: ")) << b.out();
    b.send(SIGSTOP);
    if (folder_link) {
      ASSERT_EQ(symlink("q2", dir.file("cur.new").c_str()), 0);
      ASSERT_EQ(rename(dir.file("cur.new").c_str(), dir.file("cur").c_str()), 0);
    } else {
      ASSERT_EQ(unlink(dir.file("b/worktodo.txt").c_str()), 0);
      ASSERT_EQ(symlink("../q2/worktodo.txt", dir.file("b/worktodo.txt").c_str()), 0);
    }
    torqix_process q2(dir, {}, {}, "-q2", in_q2);
    run_result r2 = q2.finish(600);
    EXPECT_EQ(r2.status, 0) << r2.out;
    b.send(SIGCONT);
    run_result rb = b.finish(600);
    EXPECT_EQ(rb.status, 0) << rb.out;
    EXPECT_FALSE(e2e::contains(rb.out, "no longer holds")) << rb.out;
    EXPECT_EQ(dir.read("q1/worktodo.txt"), "");
    EXPECT_EQ(dir.read("q2/worktodo.txt"), "");
    sharing::expect_each_line_once(dir.read("b/results.txt"), {&kFirst});
    sharing::expect_each_line_once(dir.read("q2/results.txt"), {&kSecond});
  }
}

// The queue renamed while its torqix (B) runs, a link left at its old name:
// within its folder (mv q/worktodo.txt q/shared.txt; ln -s shared.txt
// q/worktodo.txt) or into a folder below (sub/shared.txt).  A torqix in f,
// whose worktodo.txt links to the new name, has a lock file of another
// name, but it sees B's lock file of the old name, which leads to the
// queue, or, in the folder below, B's lock on the queue file itself: f's
// torqix is refused and touches no file.  Once an editor has saved the
// queue by rename (a new file, whose lock B takes only when it next reads
// the queue), a torqix in g that comes in by the old name is refused all
// the same, and so is f's where the old name's link is in the queue's own
// folder.  B works the queue whole through the link, which stays a link.
TEST(QueueLock, TheQueueRenamedWhileTorqixRuns)
{
  for (const char *to : {"shared.txt", "sub/shared.txt"}) {
    SCOPED_TRACE(to);
    const bool below = std::string(to) != "shared.txt";
    scratch_dir dir;
    for (const char *f : {"q", "q/sub", "f", "g"}) make_folder(dir, f, 0755);
    dir.write("q/worktodo.txt", kQueue);
    for (const char *f : {"q", "f", "g"}) dir.write(std::string(f) + "/torqix.ini", settings());
    const std::string new_name = std::string("../q/") + to;
    ASSERT_EQ(symlink(new_name.c_str(), dir.file("f/worktodo.txt").c_str()), 0);
    ASSERT_EQ(symlink("../q/worktodo.txt", dir.file("g/worktodo.txt").c_str()), 0);
    run_place in_q, in_f, in_g;
    in_q.subdir = "q";
    in_f.subdir = "f";
    in_g.subdir = "g";
    torqix_process b(dir, {}, {}, "-q", in_q);
    ASSERT_TRUE(b.wait_for_output("got assignment: ")) << b.out();
    b.send(SIGSTOP);
    ASSERT_EQ(rename(dir.file("q/worktodo.txt").c_str(), dir.file(std::string("q/") + to).c_str()), 0);
    ASSERT_EQ(symlink(to, dir.file("q/worktodo.txt").c_str()), 0);
    const std::string by_old_name = refused_on_queue(new_name, "../q/__worktodo__.lock", b.pid());
    if (below) {
      const std::string holder = lock_table_readable() ? "process " + std::to_string(b.pid()) : "process id unknown";
      expect_refused(dir, in_f,
                     "ERROR: another torqix works on the queue \"" + new_name + "\" (" + holder + "): it holds \"" +
                         new_name + "\".\n"
                         "       One torqix at a time can work on a queue, through any links; this one does not "
                         "start.\n",
                     {"f", "q", "q/sub"});
    } else {
      expect_refused(dir, in_f, by_old_name, {"f", "q"});
    }
    const std::string queue = std::string("q/") + to;
    dir.write("q/.swp", dir.read(queue));
    ASSERT_EQ(rename(dir.file("q/.swp").c_str(), dir.file(queue).c_str()), 0);
    if (!below) expect_refused(dir, in_f, by_old_name, {"f", "q"});
    expect_refused(dir, in_g, by_old_name, {"g", "q", "q/sub"});

    b.send(SIGCONT);
    run_result r = b.finish(600);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(dir.read(queue), "");
    struct stat st;
    ASSERT_EQ(lstat(dir.file("q/worktodo.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    sharing::expect_each_line_once(dir.read("q/results.txt"), {&kFirst, &kSecond});
    EXPECT_TRUE(e2e::leftover_files(dir).empty());
  }
}

// A queue's lock file that cannot be made (user nobody's folder links to
// root's queue in a folder that nobody may not write, where no torqix has
// made one yet): a start refused, which says why and makes no lock file of
// its own folder either.
TEST(QueueLock, ALockFileThatCannotBeMadeIsARefusal)
{
  scratch_dir dir;
  const std::string why = sharing::why_nobody_cannot_run(dir);
  if (!why.empty()) GTEST_SKIP() << why;
  make_folder(dir, "q", 0755);
  make_folder(dir, "mine", 0777);
  dir.write("q/worktodo.txt", kQueue);
  dir.write("mine/torqix.ini", settings());
  ASSERT_EQ(chmod(dir.file("q/worktodo.txt").c_str(), 0666), 0);
  ASSERT_EQ(symlink("../q/worktodo.txt", dir.file("mine/worktodo.txt").c_str()), 0);
  run_place nobody;
  nobody.subdir = "mine";
  nobody.uid = sharing::kNobody;
  expect_refused(dir, nobody,
                 "ERROR: can't make the lock file \"../q/__worktodo__.lock\" (Permission denied); this torqix does "
                 "not start:\n"
                 "       without it another torqix started on the queue \"../q/worktodo.txt\" would not be noticed.\n",
                 {"mine", "q"});
}

// "-tf" works without the work file, and so takes no queue's lock: it runs
// beside a torqix that holds the queue its folder's worktodo.txt links to,
// and in a folder without a work file it leaves no queue lock file.
TEST(QueueLock, TfTakesNoQueueLock)
{
  scratch_dir dir;
  for (const char *f : {"q", "x", "y"}) make_folder(dir, f, 0755);
  dir.write("q/worktodo.txt", kQueue);
  for (const char *f : {"q", "x", "y"}) dir.write(std::string(f) + "/torqix.ini", settings());
  ASSERT_EQ(symlink("../q/worktodo.txt", dir.file("x/worktodo.txt").c_str()), 0);
  run_place in_q;
  in_q.subdir = "q";
  torqix_process holder(dir, {}, {}, "-q", in_q);
  ASSERT_TRUE(holder.wait_for_output("got assignment: ")) << holder.out();
  holder.send(SIGSTOP);
  const std::vector<std::string> tf = {"-tf", "10", "2866499", "20", "24"};
  for (const char *f : {"x", "y"}) {
    SCOPED_TRACE(f);
    run_place place;
    place.subdir = f;
    const auto queue_before = sharing::listing(dir.file("q"));
    torqix_process p(dir, tf, {}, std::string("-") + f, place);
    run_result r = p.finish(600);
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(e2e::contains(r.out, "found 1 factor for R[10]2866499 from 2^20 to 2^24")) << r.out;
    EXPECT_FALSE(dir.exists(std::string(f) + "/__worktodo__.lock"));
    EXPECT_EQ(sharing::listing(dir.file("q")), queue_before);
  }
  holder.send(SIGCONT);
  run_result r = holder.finish(600);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(dir.read("q/worktodo.txt"), "");
}

}  // namespace
