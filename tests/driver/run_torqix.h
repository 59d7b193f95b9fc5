// Runs the built torqix binary in a scratch directory of its own.
#ifndef TORQIX_TESTS_RUN_TORQIX_H
#define TORQIX_TESTS_RUN_TORQIX_H

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// A fresh directory under the temporary directory, removed with its files.
class scratch_dir {
 public:
  scratch_dir();
  ~scratch_dir();
  scratch_dir(const scratch_dir &) = delete;
  scratch_dir &operator=(const scratch_dir &) = delete;

  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  void write(const std::string &name, const std::string &text) const;
  std::string read(const std::string &name) const;  // "" when missing
  bool exists(const std::string &name) const;

 private:
  std::string path_;
};

struct run_result {
  int status = -1;      // exit status, or -1 when killed by a signal
  int term_signal = 0;  // the signal that killed it, or 0
  bool timed_out = false;
  std::string out;  // standard output
  std::string err;  // standard error
};

// Where and as whom a torqix runs, beyond its directory: in a folder of the
// directory (`subdir`, "" for the directory itself; a small file system
// mounted there, say, while the output files stay outside it), and as
// another user (`uid`, -1 for the test's own; the test must run as root to
// give one).
struct run_place {
  std::string subdir;
  int uid = -1;  // with the group of the same number
};

// Whether user `uid` can run torqix in `dir`: reach the program (the
// built one, or a copy of it in a folder that every user may enter, where a
// checkout in a folder of mode 0700 keeps other users out of the build
// tree) and enter the directory.  When not, *why says so, for the test's
// skip message.  Needs root for any uid but the test's own.
bool user_can_run(int uid, const scratch_dir &dir, std::string *why);

// A running torqix: standard output and error go to files in the directory
// (".stdout" and ".stderr", with `tag` behind the names, so that two
// instances in one directory keep theirs apart), so that the test can watch
// them grow.  The environment is the test's own without the CPU device's
// and the self-test's knobs, plus `env` ("NAME=value"), plus the tests'
// worker count (tests/support/workers.h) unless `env` gives one.
class torqix_process {
 public:
  torqix_process(const scratch_dir &dir, const std::vector<std::string> &args,
                 const std::vector<std::string> &env = {}, const std::string &tag = "",
                 const run_place &place = run_place());
  ~torqix_process();

  // Waits until `ready` holds for standard output as it stands, polling it
  // every few milliseconds; false on time-out, or when the program has
  // ended without it.  A test that signals the program waits for an event
  // of its output this way, never for a time.
  bool wait_for(const std::function<bool(const std::string &out)> &ready, double seconds = 120);
  // Waits until standard output holds `text` `count` times.
  bool wait_for_output(const std::string &text, double seconds = 120, int count = 1);
  void send(int sig);
  // Waits for the end (killing it after `seconds`) and collects the output.
  run_result finish(double seconds = 300);

  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }

 private:
  const scratch_dir &dir_;
  std::string out_name_, err_name_;
  pid_t pid_ = -1;
  bool done_ = false;
  int wait_status_ = 0;
  bool poll_exit();
};

// Starts torqix and waits for its end.
run_result run_torqix(const scratch_dir &dir, const std::vector<std::string> &args,
                      const std::vector<std::string> &env = {}, double seconds = 300);

// A complete torqix.ini (every key present, so no warning) with the given
// values overriding the quick test defaults: SieveOnGPU=0, GridSize=0.
std::string ini_text(const std::vector<std::string> &overrides = {});

#endif  // TORQIX_TESTS_RUN_TORQIX_H
