#include "platform/ble_wait.h"

#include <QThreadPool>
#include <QTimer>
#include <atomic>
#include <cmath>

namespace tolvo {
namespace {

constexpr int INTERRUPT_POLL_MS = 100;

int to_ms(double seconds) {
  return static_cast<int>(std::ceil(std::min(seconds, 1e6) * 1000.0));
}

}  // namespace

void LoopWait::done() {
  done_ = true;
  loop_.quit();
}

LoopWait::End LoopWait::run(double seconds, const Event* interrupt) {
  if (done_) return End::Done;
  if (interrupt && interrupt->is_set()) return End::Interrupted;

  QTimer deadline;
  if (seconds >= 0) {
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop_,
                     [this] { loop_.exit(static_cast<int>(End::TimedOut)); });
    deadline.start(to_ms(seconds));
  }
  // The events are plain flags without a notifier, so a stop is noticed by looking.
  QTimer watch;
  if (interrupt) {
    QObject::connect(&watch, &QTimer::timeout, &loop_, [this, interrupt] {
      if (interrupt->is_set()) loop_.exit(static_cast<int>(End::Interrupted));
    });
    watch.start(INTERRUPT_POLL_MS);
  }
  int code = loop_.exec();
  if (done_) return End::Done;
  if (code == static_cast<int>(End::TimedOut)) return End::TimedOut;
  // Anything else ended the loop from outside: the application or the thread quitting (Ctrl-C
  // in headless mode), after which every later wait on this thread returns at once. That is a
  // stop, never the awaited work finishing.
  return End::Interrupted;
}

bool sleep_on_loop(double seconds, const Event* interrupt) {
  LoopWait wait;
  return wait.run(seconds, interrupt) == LoopWait::End::Interrupted;
}

bool wait_on_pool(QThreadPool& pool, Event& event, double seconds) {
  QEventLoop loop;
  std::atomic<bool> result{false};
  pool.start([&] {
    result = event.wait_for(seconds);
    // Posted, so it takes effect inside exec() even when the wait ends before exec() starts.
    QMetaObject::invokeMethod(
        &loop, [&loop] { loop.quit(); }, Qt::QueuedConnection);
  });
  loop.exec();
  // The task has finished posting before `loop` and `result` go out of scope.
  pool.waitForDone();
  return result;
}

}  // namespace tolvo
