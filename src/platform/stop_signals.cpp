#include "platform/stop_signals.h"

#include <atomic>

// How a stop request reaches the program is each system's own: stop_signals_posix.cpp,
// stop_signals_win.cpp.

namespace tolvo {

namespace {
std::atomic<const Event*> g_watched_stop{nullptr};
}  // namespace

void watch_stop_event(const Event* stop) {
  g_watched_stop.store(stop);
}

bool stop_requested() {
  const Event* stop = g_watched_stop.load();
  return stop && stop->is_set();
}

}  // namespace tolvo
