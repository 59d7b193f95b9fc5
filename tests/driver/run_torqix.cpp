// Runs the built torqix binary in a scratch directory of its own.
#include "run_torqix.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "tests/support/workers.h"

#ifndef TORQIX_BINARY
#error "TORQIX_BINARY must name the torqix executable"
#endif

// Starts the program as a child process, watches the files it prints into and reports how it
// ended. A torqix_process prepares arguments, environment and output files, then forks; the
// waiting methods poll those files and the child's state until finish() fills a run_result. It
// keeps only a reference to its scratch_dir, so the directory must outlive it. For a run as
// another user, a program that this user can execute is chosen before the fork, if need be a copy
// shared by the whole test process.
extern char **environ;

namespace {

// The monotonic clock keeps deadlines right when the wall clock is set.
double now_seconds()
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void sleep_ms(int ms)
{
  // Nanoseconds must stay below one second, hence the split: 1500 ms become 1 s and 500000000 ns.
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

std::string read_file(const std::string &path)
{
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool is_knob(const char *entry)
{
  return !strncmp(entry, "TQ_CPUDEV_", 10) || !strncmp(entry, "TORQIX_", 7);
}

// Can user uid (with the group of the same number) reach `path` with
// access `mode` (X_OK: run a program, enter a folder)?  Tried in a child
// that becomes that user.
bool user_reaches(int uid, const std::string &path, int mode)
{
  fflush(NULL);
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Groups and gid go first, because after setuid the process lacks the right to change them. A
    // failure exits with 2, which the parent takes as "not reachable".
    if (setgroups(0, nullptr) != 0 || setgid((gid_t)uid) != 0 || setuid((uid_t)uid) != 0) _exit(2);
    _exit(access(path.c_str(), mode) == 0 ? 0 : 1);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A copy of the program in a folder of its own that every user may enter,
// removed when the test program ends.
class program_copy {
 public:
  ~program_copy()
  {
    // A forked child that runs the global destructors must not remove the copy its parent still
    // uses. The file goes first, since rmdir takes only an empty folder.
    if (!folder_.empty() && getpid() == owner_) {
      unlink(path_.c_str());
      rmdir(folder_.c_str());
    }
  }
  // The copy's name, made at the first call under the first of `parents`
  // where it can be made; "" when it cannot.
  const std::string &path()
  {
    if (!tried_) {
      // Set before trying, so a failure is remembered and later calls return "" at once.
      tried_ = true;
      const char *tmp = getenv("TMPDIR");
      for (const std::string &parent : {std::string(tmp && *tmp ? tmp : "/tmp"), std::string("/tmp"),
                                       std::string("/var/tmp")}) {
        if (make_in(parent)) break;
      }
    }
    return path_;
  }

 private:
  bool make_in(const std::string &parent)
  {
    std::string templ = parent + "/torqix-program-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable, zero-terminated buffer.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) return false;
    const std::string folder = buf.data();
    const std::string copy = folder + "/torqix";
    const std::string bytes = read_file(TORQIX_BINARY);
    int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
    // A short write counts as failure; a truncated program is not kept.
    const bool written = fd >= 0 && !bytes.empty() && write(fd, bytes.data(), bytes.size()) == (ssize_t)bytes.size();
    // Must be closed before the copy is run: Linux refuses to execute a file that is open for
    // writing.
    if (fd >= 0) close(fd);
    // mkdtemp creates the folder with mode 0700 and the umask may narrow the file's mode, so both
    // are widened explicitly.
    if (!written || chmod(folder.c_str(), 0755) != 0 || chmod(copy.c_str(), 0755) != 0) {
      unlink(copy.c_str());
      rmdir(folder.c_str());
      return false;
    }
    // Set only once the copy is complete, so a non-empty path means a usable program.
    folder_ = folder;
    path_ = copy;
    owner_ = getpid();
    return true;
  }
  bool tried_ = false;
  std::string folder_, path_;
  pid_t owner_ = 0;
};
program_copy the_copy;

// The program that user uid runs: the built one where that user reaches it,
// else the copy; "" when neither can be reached.
std::string program_for(int uid)
{
  if (uid < 0 || user_reaches(uid, TORQIX_BINARY, X_OK)) return TORQIX_BINARY;
  const std::string &copy = the_copy.path();
  if (!copy.empty() && user_reaches(uid, copy, X_OK)) return copy;
  return "";
}

}  // namespace

bool user_can_run(int uid, const scratch_dir &dir, std::string *why)
{
  // Checked first, because without root the probes below could not change user and would give a
  // misleading reason.
  if (uid >= 0 && getuid() != 0) {
    *why = "needs root, to run torqix as another user";
    return false;
  }
  if (program_for(uid).empty()) {
    *why = "user " + std::to_string(uid) + " can reach neither " + TORQIX_BINARY +
           " nor a copy of it in a folder of the temporary directory";
    return false;
  }
  if (uid >= 0 && !user_reaches(uid, dir.path(), X_OK)) {
    *why = "user " + std::to_string(uid) + " cannot enter " + dir.path() + " (nor, so, run torqix there)";
    return false;
  }
  return true;
}

// mkdtemp gives the folder mode 0700, so an ordinary other user can enter only after the test
// widens it.
scratch_dir::scratch_dir()
{
  const char *tmp = getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/torqix-test-XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    perror("mkdtemp");
    abort();
  }
  path_ = buf.data();
}

scratch_dir::~scratch_dir()
{
  std::string cmd = "rm -rf '" + path_ + "'";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path_.c_str());
}

void scratch_dir::write(const std::string &name, const std::string &text) const
{
  std::ofstream out(file(name), std::ios::binary | std::ios::trunc);
  out << text;
}

std::string scratch_dir::read(const std::string &name) const { return read_file(file(name)); }

bool scratch_dir::exists(const std::string &name) const
{
  struct stat st;
  return stat(file(name).c_str(), &st) == 0;
}

torqix_process::torqix_process(const scratch_dir &dir, const std::vector<std::string> &args,
                               const std::vector<std::string> &env, const std::string &tag,
                               const run_place &place)
    : dir_(dir), out_name_(".stdout" + tag), err_name_(".stderr" + tag)
{
  std::vector<std::string> envs;
  // Inherited knobs are dropped before `env` is added, so those a test passes itself survive.
  for (char **e = environ; *e != nullptr; e++)
    if (!is_knob(*e)) envs.push_back(*e);
  bool workers_given = false;
  for (const std::string &e : env) {
    envs.push_back(e);
    // 18 is the length of the name with its "=", so a longer name with the same beginning does not
    // match.
    workers_given |= e.compare(0, 18, "TQ_CPUDEV_WORKERS=") == 0;
  }
  if (!workers_given) envs.push_back(test_workers_env());

  // the program as the user can reach it, chosen before the fork
  const std::string program = program_for(place.uid);
  // Both arrays point into `args` and `envs`, so neither may change from here until execve.
  std::vector<char *> argv, envp;
  static char prog[] = "torqix";
  argv.push_back(prog);
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  for (std::string &e : envs) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  // The output files are emptied here, before the child exists: a test
  // that watches them never reads what an earlier run in the directory left.
  const int out = open(dir.file(out_name_).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Opened before the child changes user, so torqix can write through the inherited descriptors
  // even where that user could not open the files.
  const int err = open(dir.file(err_name_).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || err < 0) {
    perror("torqix output files");
    abort();
  }

  pid_ = fork();
  if (pid_ == 0) {
    // the child: signals at their defaults, output into the two files
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    const std::string cwd = place.subdir.empty() ? dir.path() : dir.file(place.subdir);
    if (place.uid >= 0 && (setgroups(0, nullptr) != 0 || setgid((gid_t)place.uid) != 0 ||
                           setuid((uid_t)place.uid) != 0))
      _exit(125);
    // Entered after the change of user, so that user needs access to the folder. Statuses 125, 126
    // and 127 tell a failed change of user, a failed chdir and a program that could not be started
    // apart.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    int devnull = open("/dev/null", O_RDONLY);
    // Reads from standard input then meet end of file instead of waiting on the terminal.
    if (devnull >= 0) dup2(devnull, 0);
    if (!program.empty()) execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(out);
  close(err);
}

torqix_process::~torqix_process()
{
  // The test on pid_ matters: kill with -1 would signal every process it may reach.
  if (pid_ > 0 && !done_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &wait_status_, 0);
  }
}

bool torqix_process::poll_exit()
{
  // A process can be reaped only once, so the result is remembered and wait_status_ keeps its
  // value.
  if (done_) return true;
  pid_t r = waitpid(pid_, &wait_status_, WNOHANG);
  if (r == pid_) done_ = true;
  return done_;
}

std::string torqix_process::out() const { return dir_.read(out_name_); }
std::string torqix_process::err() const { return dir_.read(err_name_); }

bool torqix_process::wait_for(const std::function<bool(const std::string &out)> &ready, double seconds)
{
  double end = now_seconds() + seconds;
  for (;;) {
    if (ready(out())) return true;
    // The program may have written more between the read above and its end, so the output is read
    // once more.
    if (poll_exit()) return ready(out());
    if (now_seconds() > end) return false;
    sleep_ms(2);
  }
}

bool torqix_process::wait_for_output(const std::string &text, double seconds, int count)
{
  return wait_for(
      [&](const std::string &o) {
        int n = 0;
        // The search resumes one character after each match, so overlapping ones count: "aa" is
        // found twice in "aaa". It stops once `count` is reached.
        for (size_t at = o.find(text); at != std::string::npos && n < count; at = o.find(text, at + 1)) n++;
        return n >= count;
      },
      seconds);
}

void torqix_process::send(int sig)
{
  // After reaping, the pid may belong to another process.
  if (!done_) kill(pid_, sig);
}

run_result torqix_process::finish(double seconds)
{
  run_result r;
  double end = now_seconds() + seconds;
  while (!poll_exit()) {
    if (now_seconds() > end) {
      // After the kill, status normally stays -1 and term_signal is SIGKILL; timed_out tells this
      // from a signal the test sent.
      r.timed_out = true;
      kill(pid_, SIGKILL);
      waitpid(pid_, &wait_status_, 0);
      done_ = true;
      break;
    }
    sleep_ms(5);
  }
  if (WIFEXITED(wait_status_)) r.status = WEXITSTATUS(wait_status_);
  if (WIFSIGNALED(wait_status_)) r.term_signal = WTERMSIG(wait_status_);
  // Read after the child has been reaped, so its output is complete.
  r.out = out();
  r.err = err();
  return r;
}

run_result run_torqix(const scratch_dir &dir, const std::vector<std::string> &args,
                      const std::vector<std::string> &env, double seconds)
{
  torqix_process p(dir, args, env);
  return p.finish(seconds);
}

std::string ini_text(const std::vector<std::string> &overrides)
{
  static const char *const defaults[] = {
      "SievePrimes=25000",
      "SievePrimesAdjust=1",
      "SievePrimesMin=2000",
      "SievePrimesMax=200000",
      "NumStreams=3",
      "CPUStreams=3",
      "GridSize=0",
      "SieveOnGPU=0",
      "GPUSievePrimes=82486",
      "GPUSieveSize=64",
      "GPUSieveProcessSize=16",
      "Checkpoints=1",
      "CheckpointDelay=30",
      "WorkFileAddDelay=600",
      "Stages=1",
      "StopAfterFactor=1",
      "PrintMode=0",
      "V5UserID=",
      "ComputerID=",
      "ProgressHeader=Date   Time     Pct    ETA | Exponent    Bits | GHz-d/day    Sieve     Wait",
      "ProgressFormat=%d %T  %p %e | %M %l-%u |   %g  %s  %W%%",
      "AllowSleep=0",
      "TimeStampInResults=0",
  };
  std::string text;
  for (const char *line : defaults) {
    // The key keeps its "=", so an override of "SievePrimesMin=" does not match "SievePrimes=". Of
    // several overrides for one key the last wins, and one whose key is not in the table has no
    // effect.
    std::string key = std::string(line).substr(0, strchr(line, '=') - line + 1);
    std::string chosen = line;
    for (const std::string &o : overrides)
      if (o.compare(0, key.size(), key) == 0) chosen = o;
    text += chosen + "\n";
  }
  return text;
}
