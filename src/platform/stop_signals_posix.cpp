/*
 * Blocks and waits for the same signal set, so a stop sent before the wait begins stays pending
 * until sigwait takes it.
 */
#include <pthread.h>
#include <signal.h>

#include "platform/stop_signals.h"

namespace tolvo {

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Empty on purpose: merely being installed, it replaces SIGPIPE's default action, which ends the
// process.
void on_broken_pipe(int) {}

}  // namespace

void ignore_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = on_broken_pipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &action, nullptr);
}

void stop_on_window_close() {}

void block_stop_signals() {
  sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

bool wait_for_stop_signal() {
  int sig = 0;
  sigset_t set = stop_signals();
  return sigwait(&set, &sig) == 0;
}

}  // namespace tolvo
