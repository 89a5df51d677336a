#pragma once

// Waiting without blocking the calling thread's Qt event loop. The Bluetooth LE library
// delivers everything (scan results, connection state, write acknowledgements) through that
// loop, so every wait of the link and of the central runs it.

#include <QEventLoop>

#include "core/events.h"

class QThreadPool;

namespace tolvo {

// Runs the calling thread's event loop until done() is called, a time limit passes, or an
// interrupt event is set. One waiter serves one wait; done() may come before run().
class LoopWait {
 public:
  enum class End { Done, TimedOut, Interrupted };

  // Ends the wait. Call it on the waiting thread (from a Qt callback of the awaited work).
  void done();
  // `seconds` < 0 waits without a time limit. `interrupt` (may be null) is looked at every
  // 100 ms while the loop runs.
  End run(double seconds, const Event* interrupt);

 private:
  QEventLoop loop_;
  bool done_ = false;
};

// Lets the event loop run for `seconds`; returns early, with true, when `interrupt` (may be
// null) is set.
bool sleep_on_loop(double seconds, const Event* interrupt);

// Waits up to `seconds` for `event` on a thread of `pool` while the calling thread's event
// loop keeps running; returns whether the event was set when that wait ended.
bool wait_on_pool(QThreadPool& pool, Event& event, double seconds);

}  // namespace tolvo
