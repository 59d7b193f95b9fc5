// Stop requests.
//
// The handler can interrupt the main flow anywhere: inside buffered output to
// the results file, inside malloc, inside a runtime call.  So it touches no
// stdio buffer and no lock: it counts with one atomic fetch-and-add, writes
// its notices straight to file descriptor 1 and ends the process with _exit.
#include "driver/signal_handler.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <unistd.h>

mystuff_t *signal_handler_mystuff = NULL;

namespace {

// write(2) the whole text, riding over partial writes and EINTR; a failure
// is not reported (there is nobody to report it to).
void write_text(const char *text)
{
  size_t left = strlen(text);
  while (left > 0) {
    ssize_t n = write(STDOUT_FILENO, text, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text += n;
    left -= (size_t)n;
  }
}

}  // namespace

void my_signal_handler(int sig)
{
  int saved_errno = errno;
  mystuff_t *mystuff = signal_handler_mystuff;

  if (mystuff == NULL) {  // cannot happen: registration stores the record first
    write_text("torqix will exit NOW!\n");
    _exit(1);
  }

  // print_mode is fixed before the handler is installed
  if (mystuff->print_mode == PRINT_MODE_COMPACT) write_text("\n");

  int count = mystuff->exit_requests.fetch_add(1) + 1;
  if (count == 1) {
    if (sig == SIGINT) write_text("received signal \"SIGINT\"\n");
    if (sig == SIGTERM) write_text("received signal \"SIGTERM\"\n");
    write_text("torqix will exit once the current class is finished.\n");
    write_text("press ^C again to exit immediately\n");
    // a signal of the other kind may have arrived while the notice was written
    count = mystuff->exit_requests.load();
  }
  if (count > 1) {
    write_text("torqix will exit NOW!\n");
    _exit(1);
  }
  errno = saved_errno;
}

void register_signal_handler(mystuff_t *mystuff)
{
  signal_handler_mystuff = mystuff;

  // Kept installed after each delivery; interrupted system calls restart;
  // while one run of the handler is under way the same signal waits, the
  // other one may nest (the atomic counter makes both count).
  struct sigaction action;
  memset(&action, 0, sizeof(action));
  action.sa_handler = my_signal_handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);
}
