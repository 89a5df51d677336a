// Waits on a thread's event loop: what ends them, and what they report.

#include <gtest/gtest.h>

#include <QThread>
#include <QTimer>

#include "fake_ble.h"
#include "platform/ble_wait.h"

namespace tolvo {
namespace {

// Runs `body` on a Qt thread of its own and returns what it returned.
LoopWait::End on_qt_thread(const std::function<LoopWait::End()>& body) {
  LoopWait::End result = LoopWait::End::Done;
  QThread* thread = QThread::create([&] { result = body(); });
  thread->start();
  EXPECT_TRUE(thread->wait(20000)) << "the wait never ended";
  delete thread;
  return result;
}

TEST(LoopWait, ReportsHowItEnded) {
  testing::ensure_qt_app();
  Event stop;
  EXPECT_EQ(on_qt_thread([] {
              LoopWait w;
              QTimer::singleShot(10, [&w] { w.done(); });
              return w.run(10.0, nullptr);
            }),
            LoopWait::End::Done);
  EXPECT_EQ(on_qt_thread([] { return LoopWait().run(0.05, nullptr); }), LoopWait::End::TimedOut);
  stop.set();
  EXPECT_EQ(on_qt_thread([&stop] { return LoopWait().run(10.0, &stop); }),
            LoopWait::End::Interrupted);
}

// The application quitting (Ctrl-C in headless mode ends every event loop of the thread) is a
// stop, never the awaited work finishing: a write cut short this way was once taken as
// acknowledged and a rename committed for a record the device never got.
TEST(LoopWait, AnEventLoopEndedFromOutsideIsAnInterruption) {
  testing::ensure_qt_app();
  EXPECT_EQ(on_qt_thread([] {
              QTimer::singleShot(10, [] { QThread::currentThread()->exit(0); });
              return LoopWait().run(10.0, nullptr);
            }),
            LoopWait::End::Interrupted);
}

}  // namespace
}  // namespace tolvo
