// The Claude tab's "Show when Claude Code needs you" on a real X server (Xvfb): the switch is
// clicked and Save pressed with the X pointer, as a user does, and Claude Code's settings file
// gets Tolvo's hook beside the user's own. Screenshots are kept in the build tree under
// artifacts/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <filesystem>
#include <functional>
#include <memory>

#include "hooks/claude_hook_settings.h"
#include "shell/main_window.h"
#include "shell/tray_detail.h"
#include "temp_env.h"
#include "win_test_access.h"
#include "window_support.h"
#include "windows_in_process.h"

namespace tolvo {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::XDisplay;

const std::filesystem::path kArtifacts = TOLVO_BUILD_DIR "/artifacts";
const std::string kHook = TOLVO_BUILD_DIR "/tolvo-hook";

const std::string kUserSettings =
    "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"hooks\": [\n          {\n"
    "            \"type\": \"command\",\n            \"command\": \"say done\"\n          }\n"
    "        ]\n      }\n    ]\n  },\n  \"model\": \"opus\"\n}\n";

class ClaudeHookWindowUnderX : public testing::WindowsInProcess<false> {
 protected:
  // A click of the X pointer on `widget` (`win` is the window's X id): its middle, or for a
  // check box (as wide as its group, though only its box and text take a click) its box.
  void click(const std::string& win, Win& w, QWidget* widget) {
    const QRect r = widget->rect();
    const QPoint inside =
        qobject_cast<QCheckBox*>(widget) ? QPoint(r.height() / 2, r.center().y()) : r.center();
    const QPoint at = widget->mapTo(&w, inside);
    display_->run("xdotool", {"mousemove", "--window", win, std::to_string(at.x()),
                              std::to_string(at.y()), "click", "1"});
  }

  std::filesystem::path settings() const { return home.path() / ".claude" / "settings.json"; }

  TempDir home;
  ScopedEnv home_env{"HOME", home.str()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", home.str() + "/config"};
  Event stop;
};

TEST_F(ClaudeHookWindowUnderX, TheSwitchClickedAndSavedInstallsTheHookThenRemovesIt) {
  std::filesystem::create_directories(settings().parent_path());
  testing::write_file(settings(), kUserSettings);
  Win w([](const Settings&) {}, &stop,
        AutostartOps{[] { return false; }, [] { return false; }, [](bool) { return false; }});
  auto ui = ui_of(w);
  ui.hook_program = kHook;
  w.show();
  const std::string win = display_->wait_for_window("^Tolvo$", 30s).value_or("");
  ASSERT_FALSE(win.empty());
  for (int i = 0; i < ui.tabs->count(); ++i)
    if (ui.tabs->tabText(i) == QStringLiteral("Claude")) ui.tabs->setCurrentIndex(i);
  ASSERT_EQ(ui.tabs->tabText(ui.tabs->currentIndex()), "Claude");
  // The switch sits at the foot of the tab: scrolled into view as a user would.
  auto* scroll = qobject_cast<QScrollArea*>(ui.tabs->currentWidget());
  ASSERT_NE(scroll, nullptr);
  scroll->ensureWidgetVisible(ui.chk_claude_hooks);
  ASSERT_TRUE(spin_until([&] { return ui.chk_claude_hooks->isVisible(); }));
  EXPECT_FALSE(ui.chk_claude_hooks->isChecked());
  display_->screenshot(win, kArtifacts / "claude_hook_switch_off.png");

  click(win, w, ui.chk_claude_hooks);
  ASSERT_TRUE(spin_until([&] { return ui.chk_claude_hooks->isChecked(); }));
  click(win, w, ui.btn_save);
  ASSERT_TRUE(spin_until([&] {
    ui.drain();
    return ui.log_view->toPlainText().contains(QStringLiteral("[ui] Tolvo's hooks added to"));
  })) << ui.log_view->toPlainText().toStdString();
  EXPECT_EQ(claude_hook_status(settings().string(), hook_command(kHook)).state,
            HookInstallState::INSTALLED);
  EXPECT_THAT(testing::read_file(settings()), HasSubstr("\"command\": \"say done\""));
  display_->screenshot(win, kArtifacts / "claude_hook_switch_on.png");

  click(win, w, ui.chk_claude_hooks);
  ASSERT_TRUE(spin_until([&] { return !ui.chk_claude_hooks->isChecked(); }));
  click(win, w, ui.btn_save);
  ASSERT_TRUE(spin_until([&] {
    ui.drain();
    return ui.log_view->toPlainText().contains(QStringLiteral("[ui] Tolvo's hooks removed from"));
  })) << ui.log_view->toPlainText().toStdString();
  EXPECT_EQ(testing::read_file(settings()), kUserSettings);
}

}  // namespace
}  // namespace tolvo
