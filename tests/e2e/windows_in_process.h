#pragma once

// Real windows of this test program on an X display of its own: one QApplication per suite on
// the xcb platform (not the offscreen one the test programs default to), with a system-tray
// host when the suite asks for one.

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <functional>
#include <memory>
#include <optional>

#include "shell/tray_detail.h"
#include "temp_env.h"
#include "window_support.h"

namespace tolvo::testing {

template <bool WithTray>
class WindowsInProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = std::make_unique<XDisplay>(WithTray);
    if (!display_->error().empty()) return;
    ScopedEnv platform("QT_QPA_PLATFORM", "xcb");
    ScopedEnv shown("DISPLAY", display_->name());
    ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
    app_ = std::make_unique<QApplication>(argc_, argv_);
    detail::prepare_application();
  }
  static void TearDownTestSuite() {
    app_.reset();
    display_.reset();
  }
  void SetUp() override { ASSERT_TRUE(display_->error().empty()) << display_->error(); }

  // Runs the event loop until `done` holds, then a little longer so that what changed is
  // painted before a screenshot.
  static bool spin_until(const std::function<bool()>& done) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < 20000) QApplication::processEvents(QEventLoop::AllEvents, 50);
    const bool ok = done();
    QElapsedTimer settle;
    settle.start();
    while (settle.elapsed() < 400) QApplication::processEvents(QEventLoop::AllEvents, 50);
    return ok;
  }

  static inline std::unique_ptr<XDisplay> display_;
  static inline std::unique_ptr<QApplication> app_;
  static inline int argc_ = 1;
  static inline char arg0_[16] = "tolvo-test";
  static inline char* argv_[2] = {arg0_, nullptr};
};

}  // namespace tolvo::testing
