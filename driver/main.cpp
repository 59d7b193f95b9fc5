// Entry point of the torqix executable; the program itself is torqix_main().
//
// The test build (torqix_knobs) also reads two file knobs here, so that the
// tests can make a named file call fail or stop at it, the way a full disk,
// a read-only folder or a kill at that moment would:
//   TORQIX_IO_FAULT=<step>:<file>[@<n>],...
//                                  every <step> on <file> fails (from the
//                                  n-th such call on, with @n); several
//                                  faults apart by commas
//   TORQIX_IO_PAUSE=<step>:<file>  the first <step> on <file> stops the
//                                  process (SIGSTOP) before it is done, after
//                                  a line "torqix_knobs: paused at ..."
// <step> is create, write, fsync, close, rename or lock (io/safe_write.h),
// <file> the last part of the file's name (results.txt, __worktodo__.tmp).
// torqix itself has neither.
#include "driver/torqix_main.h"

#ifdef TORQIX_TEST_KNOBS
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "io/safe_write.h"

namespace {

struct file_knob {
  int step = 0;
  std::string file;
  long from = 1;  // the first matching call that the knob acts on
  long calls = 0;  // matching calls so far
};

std::vector<file_knob> fault_knobs;
file_knob pause_knob;

// "<step>:<file>[@<n>]"; a knob without a known step acts on nothing.
file_knob read_knob(const std::string &text)
{
  static const char *const steps[] = {"create", "write", "fsync", "close", "rename", "lock"};
  file_knob k;
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return k;
  for (int i = 0; i < 6; i++)
    if (text.compare(0, colon, steps[i]) == 0) k.step = IO_STEP_CREATE + i;
  k.file = text.substr(colon + 1);
  const size_t at = k.file.rfind('@');
  if (at != std::string::npos) {
    k.from = atol(k.file.c_str() + at + 1);
    k.file.resize(at);
  }
  return k;
}

std::vector<file_knob> read_knobs(const char *name)
{
  std::vector<file_knob> knobs;
  const char *text = getenv(name);
  if (text == NULL) return knobs;
  std::string list = text;
  for (size_t from = 0; from <= list.size();) {
    size_t comma = list.find(',', from);
    if (comma == std::string::npos) comma = list.size();
    file_knob k = read_knob(list.substr(from, comma - from));
    if (k.step != 0) knobs.push_back(k);
    from = comma + 1;
  }
  return knobs;
}

// Does knob k act on this call (counted when it matches)?
bool knob_hits(file_knob &k, int step, const char *path)
{
  if (k.step == 0 || step != k.step) return false;
  const char *slash = strrchr(path, '/');
  if (k.file != (slash != NULL ? slash + 1 : path)) return false;
  return ++k.calls >= k.from;
}

int knob_hook(int step, const char *path)
{
  if (knob_hits(pause_knob, step, path)) {
    pause_knob.step = 0;  // the first call only
    printf("torqix_knobs: paused at step %d of \"%s\"\n", step, path);
    fflush(stdout);
    raise(SIGSTOP);
  }
  int fail = 0;
  for (file_knob &k : fault_knobs)
    if (knob_hits(k, step, path)) fail = 1;
  return fail;
}

}  // namespace
#endif

int main(int argc, char **argv)
{
#ifdef TORQIX_TEST_KNOBS
  fault_knobs = read_knobs("TORQIX_IO_FAULT");
  const char *pause = getenv("TORQIX_IO_PAUSE");
  if (pause != NULL) pause_knob = read_knob(pause);
  if (!fault_knobs.empty() || pause_knob.step != 0) io_fault_hook = knob_hook;
#endif
  return torqix_main(argc, argv);
}
