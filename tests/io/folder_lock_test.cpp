// The folder's lock: held once, refused to a second taker with the
// holder's process id, and a folder that cannot hold a lock warned about.
// Each take that succeeds keeps its lock until the test program ends, each
// in a directory of its own.
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include "io/folder_lock.h"
#include "io/workfile.h"
#include "io_test_support.h"

using tqtest::inject;
using iotest::IoTest;
using tqtest::read_file;
using tqtest::write_file;

namespace {

const char REFUSED_TAIL[] = "): it holds \"torqix.lock\".\n"
                            "       One torqix at a time can work in a folder; this one does not start.\n";

// A second take (another open of the file, as another process makes) is
// refused and names the holder; the file holds the holder's id and is
// left as it is.
TEST_F(IoTest, SecondTakeIsRefusedWithTheHoldersId)
{
  ASSERT_EQ(take_folder_lock(), 0);
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(read_file(FOLDER_LOCK_FILE), pid + "\n");
  EXPECT_EQ(console(), "");
  EXPECT_EQ(take_folder_lock(), 1);
  EXPECT_EQ(console(), "ERROR: another torqix runs in this folder (process " + pid + REFUSED_TAIL);
  EXPECT_EQ(read_file(FOLDER_LOCK_FILE), pid + "\n");
}

// Whether the system's lock table (/proc/locks) can be read here.
bool lock_table_readable()
{
  FILE *f = fopen("/proc/locks", "r");
  if (f != NULL) fclose(f);
  return f != NULL;
}

// A holder in a process of its own, which locks `name` and waits until the
// pipe it was given is closed; its pid.
pid_t hold_in_child(const char *name, int *release)
{
  int go[2], ready[2];
  if (pipe(go) != 0 || pipe(ready) != 0) return -1;
  fflush(NULL);
  pid_t pid = fork();
  if (pid == 0) {
    close(go[1]);
    close(ready[0]);
    int fd = open(name, O_RDONLY);
    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
    char byte = 'L';
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    (void)read(go[0], &byte, 1);  // until the test closes its end
    _exit(0);
  }
  close(go[0]);
  close(ready[1]);
  char byte;
  if (pid < 0 || read(ready[0], &byte, 1) != 1) pid = -1;
  close(ready[0]);
  *release = go[1];
  return pid;
}

// The holder's id comes from the system's lock table, else from the file,
// where only a whole line counts: a file whose id is cut short (a full
// disk) or not written yet, or that still holds an earlier holder's id (a
// holder that could only read it, as another user), never gives a wrong
// number.
TEST_F(IoTest, HolderIdFromTheSystemElseFromTheFile)
{
  const bool table = lock_table_readable();
  for (const char *text : {"", "12", "12x\n", "999999\n"}) {
    SCOPED_TRACE(text);
    write_file(FOLDER_LOCK_FILE, text);
    int release = -1;
    const pid_t holder = hold_in_child(FOLDER_LOCK_FILE, &release);
    ASSERT_GT(holder, 0);
    EXPECT_EQ(take_folder_lock(), 1);
    const std::string id = table ? "process " + std::to_string(holder)
                                 : std::string(text) == "999999\n" ? "process 999999" : "process id unknown";
    EXPECT_EQ(console(), "ERROR: another torqix runs in this folder (" + id + REFUSED_TAIL);
    close(release);
    int status = 0;
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
  }
  if (!table) GTEST_SKIP() << "/proc/locks cannot be read here: only the ids from the file were checked";
}

// A folder whose lock file cannot be opened (a link planted there, which is
// never followed) or locked (a file system without locks): warned about,
// and the run goes on.
TEST_F(IoTest, FolderWithoutALockIsWarnedAbout)
{
  inject(IO_STEP_LOCK, 1);
  EXPECT_EQ(take_folder_lock(), 0);
  io_fault_hook = NULL;
  EXPECT_EQ(console(), "WARNING: can't lock \"torqix.lock\" (No locks available): another torqix started in "
                       "this folder would not be noticed\n");
  ASSERT_EQ(unlink(FOLDER_LOCK_FILE), 0);
  ASSERT_EQ(symlink("elsewhere", FOLDER_LOCK_FILE), 0);
  EXPECT_EQ(take_folder_lock(), 0);
  EXPECT_NE(console().find("WARNING: can't open \"torqix.lock\""), std::string::npos);
  EXPECT_FALSE(tqtest::exists("elsewhere"));
}

// The queue's lock belongs to the work file's target, through any links,
// and is named for it beside it: a second take through another link to the
// same queue is refused with the queue's name and the holder's id; a queue
// of another name in the same folder has a lock of its own.
TEST_F(IoTest, QueueLockBelongsToTheTarget)
{
  ASSERT_EQ(mkdir("shared", 0755), 0);
  write_file("shared/worktodo.txt", "");
  write_file("shared/queue.txt", "");
  ASSERT_EQ(symlink("shared/worktodo.txt", "a.txt"), 0);
  ASSERT_EQ(symlink("a.txt", "b.txt"), 0);  // a chain of links to the same queue
  ASSERT_EQ(symlink("shared/queue.txt", "c.txt"), 0);
  EXPECT_EQ(work_file_own_name("shared/worktodo.txt", "lock"), "shared/__worktodo__.lock");
  EXPECT_EQ(work_file_own_name("shared/queue.txt", "tmp"), "shared/__worktodo__.queue.txt.tmp");

  ASSERT_EQ(take_queue_lock((char *)"a.txt"), 0);
  const std::string pid = std::to_string(getpid());
  EXPECT_EQ(read_file("shared/__worktodo__.lock"), pid + "\n");
  EXPECT_EQ(take_queue_lock((char *)"b.txt"), 1);
  EXPECT_EQ(take_queue_lock((char *)"shared/worktodo.txt"), 1);
  const std::string refused = "ERROR: another torqix works on the queue \"shared/worktodo.txt\" (process " + pid +
                              "): it holds \"shared/__worktodo__.lock\".\n"
                              "       One torqix at a time can work on a queue, through any links; this one does "
                              "not start.\n";
  EXPECT_EQ(console(), refused + refused);
  EXPECT_EQ(take_queue_lock((char *)"c.txt"), 0);
  EXPECT_TRUE(tqtest::exists("shared/__worktodo__.queue.txt.lock"));
  EXPECT_EQ(console(), "");
}

// A lock file that this user may not write (another user's, mode 0644, in a
// folder both share): it is locked through a descriptor opened for reading,
// so a second start is refused all the same, and a lock that nobody holds
// is taken without a warning.  Run in children as user nobody when the test
// runs as root.
TEST_F(IoTest, AnotherUsersLockFileIsLockedAllTheSame)
{
  if (getuid() != 0) GTEST_SKIP() << "needs root, to take the lock as another user";
  ASSERT_EQ(chmod(".", 0777), 0);
  write_file(FOLDER_LOCK_FILE, "");
  ASSERT_EQ(chmod(FOLDER_LOCK_FILE, 0644), 0);
  // as nobody: 0 when the lock was taken without a word, 1 when refused
  auto take_as_nobody = [](std::string *said) {
    int out[2];
    if (pipe(out) != 0) return -1;
    fflush(NULL);
    pid_t pid = fork();
    if (pid == 0) {
      close(out[0]);
      dup2(out[1], 1);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
      const int r = take_folder_lock();
      fflush(NULL);
      _exit(r);
    }
    close(out[1]);
    char buf[512];
    ssize_t n;
    said->clear();
    while ((n = read(out[0], buf, sizeof(buf))) > 0) said->append(buf, (size_t)n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::string said;
  EXPECT_EQ(take_as_nobody(&said), 0);
  EXPECT_EQ(said, "");
  ASSERT_EQ(take_folder_lock(), 0);  // the file's owner holds it now
  EXPECT_EQ(take_as_nobody(&said), 1);
  EXPECT_EQ(said, "ERROR: another torqix runs in this folder (process " + std::to_string(getpid()) + REFUSED_TAIL);
  EXPECT_EQ(console(), "");
}

}  // namespace
