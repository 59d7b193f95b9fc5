// The folder's lock: held once, refused to a second taker with the
// holder's process id, and a folder that cannot hold a lock warned about.
// Each take that succeeds keeps its lock until the test program ends, each
// in a directory of its own.
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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

// The lock table the code reads, pointed at `table` while it lives.
struct lock_table_at {
  explicit lock_table_at(const char *table) : old(io_lock_table) { io_lock_table = table; }
  ~lock_table_at() { io_lock_table = old; }
  const char *old;
};

// The message of a take refused while `holder_text` holds the folder.
std::string refused_by(const std::string &holder_text)
{
  return "ERROR: another torqix runs in this folder (" + holder_text + REFUSED_TAIL;
}

// A take of the folder's lock while a holder in another process holds its
// lock file, which holds `text`: "<holder's pid>:<the file afterwards>",
// or what went wrong.
std::string refused_while_held(const char *text)
{
  write_file(FOLDER_LOCK_FILE, text);
  int release = -1;
  const pid_t holder = hold_in_child(FOLDER_LOCK_FILE, &release);
  if (holder <= 0) return "no holder";
  const int r = take_folder_lock();
  close(release);
  int status = 0;
  waitpid(holder, &status, 0);
  return r == 1 ? std::to_string(holder) + ":" + read_file(FOLDER_LOCK_FILE) : "not refused";
}

// The holder's id comes from the system's lock table, else from the file,
// where only a whole line counts: a file whose id is cut short (a full
// disk) or not written yet, or that still holds an earlier holder's id (a
// holder that could only read it, as another user), never gives a wrong
// number.  The file's ids are read with the table out of reach, on any
// machine; the table's where the system has one.
TEST_F(IoTest, HolderIdFromTheSystemElseFromTheFile)
{
  struct id_case {
    const char *text;
    const char *from_file;
  };
  const id_case cases[] = {{"", "process id unknown"},
                           {"12", "process id unknown"},
                           {"12x\n", "process id unknown"},
                           {"999999\n", "process 999999"}};
  const bool table = lock_table_readable();
  for (const id_case &c : cases) {
    SCOPED_TRACE(c.text);
    {
      lock_table_at none("no-such-lock-table");
      const std::string r = refused_while_held(c.text);
      ASSERT_NE(r.find(':'), std::string::npos) << r;
      EXPECT_EQ(r.substr(r.find(':') + 1), c.text) << "the refused take changed the lock file";
      EXPECT_EQ(console(), refused_by(c.from_file));
    }
    if (table) {
      const std::string r = refused_while_held(c.text);
      ASSERT_NE(r.find(':'), std::string::npos) << r;
      EXPECT_EQ(console(), refused_by("process " + r.substr(0, r.find(':'))));
    }
  }
  if (!table) GTEST_SKIP() << "/proc/locks cannot be read here: only the ids from the file were checked";
}

// The table's line of the holder is the one of the lock file's device and
// inode: a lock on a file of the same inode number on another file system
// (two tmpfs mounts number their files alike), a lock of another inode on
// the same device and a waiter's line name no holder.
TEST_F(IoTest, HolderIdIsTheLineOfTheFilesDeviceAndInode)
{
  write_file(FOLDER_LOCK_FILE, "");
  struct stat st;
  ASSERT_EQ(stat(FOLDER_LOCK_FILE, &st), 0);
  const unsigned int ma = major(st.st_dev), mi = minor(st.st_dev);
  const unsigned long long ino = (unsigned long long)st.st_ino;
  char lines[512];
  snprintf(lines, sizeof(lines),
           "1: FLOCK  ADVISORY  WRITE 4242 %02x:%02x:%llu 0 EOF\n"
           "2: FLOCK  ADVISORY  WRITE 4343 %02x:%02x:%llu 0 EOF\n"
           "3: FLOCK  ADVISORY  WRITE 4444 %02x:%02x:%llu 0 EOF\n"
           "3: -> FLOCK  ADVISORY  WRITE 4545 %02x:%02x:%llu 0 EOF\n"
           "4: FLOCK  ADVISORY  WRITE 777 %02x:%02x:%llu 0 EOF\n",
           ma + 1, mi, ino, ma, mi + 1, ino, ma, mi, ino + 1, ma, mi, ino, ma, mi, ino);
  write_file("locks", lines);
  lock_table_at fixture("locks");
  const std::string r = refused_while_held("31\n");
  ASSERT_NE(r.find(':'), std::string::npos) << r;
  EXPECT_EQ(console(), refused_by("process 777"));
}

// A lock file that cannot be locked (a file system without locks) is
// warned about, and the run goes on.  One that is there but cannot be
// opened (a link planted there, which is never followed; a directory) is
// a start refused, which says how to mend it.
TEST_F(IoTest, LockFileThatCannotBeHeld)
{
  inject(IO_STEP_LOCK, 1);
  EXPECT_EQ(take_folder_lock(), 0);
  io_fault_hook = NULL;
  EXPECT_EQ(console(), "WARNING: can't lock \"torqix.lock\" (No locks available): another torqix started in "
                       "this folder would not be noticed\n");
  const std::string refused_tail = "); this torqix does not start:\n"
                                   "       another torqix may hold it.  When none runs in this folder, the file can "
                                   "be removed.\n";
  ASSERT_EQ(unlink(FOLDER_LOCK_FILE), 0);
  ASSERT_EQ(symlink("elsewhere", FOLDER_LOCK_FILE), 0);
  EXPECT_EQ(take_folder_lock(), 1);
  EXPECT_EQ(console(), "WARNING: \"torqix.lock\" is a symbolic link; torqix does not follow links at its own files\n"
                       "ERROR: can't open the lock file \"torqix.lock\" (Too many levels of symbolic links" +
                           refused_tail);
  EXPECT_FALSE(tqtest::exists("elsewhere"));
  ASSERT_EQ(unlink(FOLDER_LOCK_FILE), 0);
  ASSERT_EQ(mkdir(FOLDER_LOCK_FILE, 0755), 0);
  EXPECT_EQ(take_folder_lock(), 1);
  EXPECT_EQ(console(), "ERROR: can't open the lock file \"torqix.lock\" (Is a directory" + refused_tail);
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

// As user nobody, in a child: take()'s result (0 or 1), what it said in
// *said; 77 when no such user can be had.
int as_nobody(int (*take)(void), std::string *said)
{
  int out[2];
  if (pipe(out) != 0) return -1;
  fflush(NULL);
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    dup2(out[1], 1);
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(77);
    const int r = take();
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
}

int take_as_nobody(std::string *said)
{
  return as_nobody(take_folder_lock, said);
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
  std::string said;
  EXPECT_EQ(take_as_nobody(&said), 0);
  EXPECT_EQ(said, "");
  ASSERT_EQ(take_folder_lock(), 0);  // the file's owner holds it now
  EXPECT_EQ(take_as_nobody(&said), 1);
  EXPECT_EQ(said, "ERROR: another torqix runs in this folder (process " + std::to_string(getpid()) + REFUSED_TAIL);
  EXPECT_EQ(console(), "");
}

// The umask of the run that makes a lock file never keeps another user out
// of it: made under umask 077, the folder's lock file and the queue's are
// readable for every user (mode 0644), and so is one of this user's that an
// earlier run made 0600.  Another user's lock file that this user cannot
// open at all (made 0600 by a torqix of an older version) is a start
// refused, which names the file and the reason and says that the file can
// be removed when no torqix runs there.
TEST_F(IoTest, LockFilesAreReadableForEveryUserWhateverTheUmask)
{
  const mode_t old_mask = umask(077);
  write_file("__worktodo__.lock", "");
  ASSERT_EQ(chmod("__worktodo__.lock", 0600), 0);
  const int folder = take_folder_lock();
  const int queue = take_queue_lock("worktodo.txt");
  umask(old_mask);
  ASSERT_EQ(folder, 0);
  ASSERT_EQ(queue, 0);
  EXPECT_EQ(console(), "");
  for (const char *name : {FOLDER_LOCK_FILE, "__worktodo__.lock"}) {
    struct stat st;
    ASSERT_EQ(stat(name, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u) << name;
  }

  if (getuid() != 0) GTEST_SKIP() << "needs root, to try the lock as another user";
  ASSERT_EQ(mkdir("other", 0777), 0);
  ASSERT_EQ(chmod("other", 0777), 0);
  ASSERT_EQ(chdir("other"), 0);
  write_file(FOLDER_LOCK_FILE, "");
  ASSERT_EQ(chmod(FOLDER_LOCK_FILE, 0600), 0);
  std::string said;
  const int r = take_as_nobody(&said);
  ASSERT_EQ(chdir(".."), 0);
  if (r == 77) GTEST_SKIP() << "no user nobody here";
  EXPECT_EQ(r, 1);
  EXPECT_EQ(said, "ERROR: can't open the lock file \"torqix.lock\" (Permission denied); this torqix does not start:\n"
                  "       another torqix may hold it.  When none runs in this folder, the file can be removed.\n");
}

// The queue itself is locked too, and every rewrite hands its lock on to
// the new file: a queue moved while its torqix runs into another folder,
// with a link at its old name (mv worktodo.txt moved/shared.txt; ln -s
// moved/shared.txt worktodo.txt), is refused to a torqix that reaches it
// under its new name, whose lock file is another and no link beside it
// leads to it, before and after the holder has rewritten it.  Beside it, a
// link to the queue in the queue's own folder makes a second take see the
// lock file of that link's name.
TEST_F(IoTest, TheQueueItselfIsLockedUnderAnyName)
{
  write_file("worktodo.txt", "Factor=base=23,3300019,25,27\nFactor=2866499,20,24\n");
  struct unpin_at_end {
    ~unpin_at_end() { work_file_unpin(); }
  } unpin;
  ASSERT_EQ(take_run_locks("worktodo.txt"), 0);
  ASSERT_EQ(mkdir("moved", 0755), 0);
  ASSERT_EQ(rename("worktodo.txt", "moved/shared.txt"), 0);
  ASSERT_EQ(symlink("moved/shared.txt", "worktodo.txt"), 0);
  // the queue holds no id of its holder: the system's lock table names it
  const std::string holder = lock_table_readable() ? "process " + std::to_string(getpid()) : "process id unknown";
  const std::string refused = "ERROR: another torqix works on the queue \"moved/shared.txt\" (" + holder +
                              "): it holds \"moved/shared.txt\".\n"
                              "       One torqix at a time can work on a queue, through any links; this one does "
                              "not start.\n";
  EXPECT_EQ(take_queue_lock("moved/shared.txt"), 1);
  EXPECT_EQ(console(), refused);
  EXPECT_EQ(clear_assignment((char *)"worktodo.txt", 23, 3300019, 25, 27, 0), WORKFILE_OK);
  EXPECT_EQ(read_file("moved/shared.txt"), "Factor=2866499,20,24\n");
  struct stat st;
  EXPECT_TRUE(lstat("worktodo.txt", &st) == 0 && S_ISLNK(st.st_mode)) << "the link was replaced";
  EXPECT_EQ(take_queue_lock("moved/shared.txt"), 1);
  EXPECT_EQ(console(), refused);

  // a lock file of another name that leads to the queue: tried, never made
  ASSERT_EQ(symlink("shared.txt", "moved/old.txt"), 0);
  EXPECT_EQ(take_queue_lock("moved/shared.txt"), 1);
  EXPECT_EQ(console(), refused);
  EXPECT_FALSE(tqtest::exists("moved/__worktodo__.old.txt.lock"));
  write_file("moved/__worktodo__.old.txt.lock", "");
  int release = -1;
  const pid_t other = hold_in_child("moved/__worktodo__.old.txt.lock", &release);
  ASSERT_GT(other, 0);
  EXPECT_EQ(take_queue_lock("moved/shared.txt"), 1);
  close(release);
  int status = 0;
  waitpid(other, &status, 0);
  EXPECT_EQ(console(), "ERROR: another torqix works on the queue \"moved/shared.txt\" (" +
                           (lock_table_readable() ? "process " + std::to_string(other) : "process id unknown") +
                           "): it holds \"moved/__worktodo__.old.txt.lock\".\n"
                           "       One torqix at a time can work on a queue, through any links; this one does "
                           "not start.\n");
}

// Names in the queue's folder that give no lock to try: a link whose lock
// file's name would be too long for the file system (no such file can be
// there), and, for a queue that is missing, its own lock file, which is
// not made (the run ends at once).  A queue folder that can be written but
// not listed (a drop box of mode 0733) is warned about: a name given to
// the queue there meanwhile would not be seen.
TEST_F(IoTest, QueueLocksThatCannotBeThere)
{
  write_file("worktodo.txt", "");
  ASSERT_EQ(symlink("worktodo.txt", std::string(245, 'L').c_str()), 0);
  EXPECT_EQ(take_queue_lock("worktodo.txt"), 0);
  EXPECT_EQ(console(), "");
  EXPECT_EQ(take_queue_lock("missing.txt"), 0);
  EXPECT_FALSE(tqtest::exists("__worktodo__.missing.txt.lock"));

  if (getuid() != 0) GTEST_SKIP() << "needs root, to try the folder as another user";
  ASSERT_EQ(chmod(".", 0777), 0);
  ASSERT_EQ(mkdir("drop", 0733), 0);
  ASSERT_EQ(chmod("drop", 0733), 0);
  write_file("drop/q.txt", "");
  ASSERT_EQ(chmod("drop/q.txt", 0666), 0);
  write_file("drop/__worktodo__.q.txt.lock", "");
  ASSERT_EQ(chmod("drop/__worktodo__.q.txt.lock", 0666), 0);
  std::string said;
  const int r = as_nobody([]() { return take_queue_lock("drop/q.txt"); }, &said);
  if (r == 77) GTEST_SKIP() << "no user nobody here";
  EXPECT_EQ(r, 0);
  EXPECT_EQ(said, "WARNING: can't list the folder of the queue \"drop/q.txt\" (Permission denied): another torqix "
                  "started on the queue\n         by a name given to it while this one runs would not be noticed\n");
}

}  // namespace
