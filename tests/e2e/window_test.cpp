// The daemon's window on a real X server (Xvfb) with a system-tray host, driven with the mouse
// and keyboard as a user would. Screenshots are kept in the build tree under artifacts/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "child_process.h"
#include "temp_env.h"
#include "window_support.h"

namespace tolvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;
using testing::XDisplay;

const std::string kDaemon = TOLVO_BUILD_DIR "/tolvo-daemon";
const std::filesystem::path kArtifacts = TOLVO_BUILD_DIR "/artifacts";

const QColor kTerra("#d97757");
using testing::find_block;

class WindowUnderX : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { display_ = std::make_unique<XDisplay>(true); }
  static void TearDownTestSuite() { display_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(display_->error().empty()) << display_->error();
    std::filesystem::create_directories(home.path() / "runtime");
    std::filesystem::permissions(home.path() / "runtime", std::filesystem::perms::owner_all);
  }

  std::map<std::string, std::optional<std::string>> env() {
    return {{"HOME", home.str()},
            {"XDG_CONFIG_HOME", home.str() + "/config"},
            {"XDG_RUNTIME_DIR", home.str() + "/runtime"},
            {"DISPLAY", display_->name()},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"QT_QPA_PLATFORM", std::nullopt}};
  }

  // Waits for the main window; the drain ticks every 200 ms, so a short pause lets the log view
  // catch up before a screenshot is taken.
  std::string wait_for_main_window(ChildProcess& daemon) {
    auto id = display_->wait_for_window("^Tolvo$", 60s);
    EXPECT_TRUE(id) << daemon.out() << daemon.err();
    std::this_thread::sleep_for(1500ms);
    return id.value_or("");
  }

  static std::unique_ptr<XDisplay> display_;
  TempDir home;
};

std::unique_ptr<XDisplay> WindowUnderX::display_;

TEST_F(WindowUnderX, DemoModeShowsTheWindowWithTheLiveLogAndATrayIcon) {
  testing::FakeSerialDevice device;
  ASSERT_FALSE(device.path().empty());
  ChildProcess daemon(kDaemon, {"--demo", "--serial", device.path()}, env());
  ASSERT_TRUE(daemon.wait_for_output("Transport: USB serial (" + device.path() + ")", 60s))
      << daemon.out() << daemon.err();
  const std::string win = wait_for_main_window(daemon);
  ASSERT_FALSE(win.empty());

  EXPECT_THAT(display_->run("xdotool", {"getwindowgeometry", win}), HasSubstr("720x820"));
  // The tray host embedded the daemon's icon.
  const std::string panel = display_->wait_for_window("^panel$", 10s).value_or("");
  EXPECT_THAT(display_->run("xwininfo", {"-tree", "-id", panel}), HasSubstr("tolvo-daemon"));
  EXPECT_THAT(daemon.out(), Not(HasSubstr("[tray]")));
  EXPECT_THAT(daemon.out(), Not(HasSubstr("Tray unavailable")));

  QImage shot = display_->screenshot("root", kArtifacts / "window_demo.png");
  ASSERT_FALSE(shot.isNull());
  EXPECT_EQ(shot.size(), QSize(1280, 900));

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(30s), 0) << daemon.out() << daemon.err();
}

TEST_F(WindowUnderX, SaveThatChangesTheTransportSwitchesTheLinkWithoutARestart) {
  ChildProcess daemon(kDaemon, {"--demo"}, env());
  ASSERT_TRUE(daemon.wait_for_output("Transport: BLE", 60s)) << daemon.out() << daemon.err();
  const std::string win = wait_for_main_window(daemon);
  ASSERT_FALSE(win.empty());

  QImage shot = display_->screenshot(win, kArtifacts / "window_before_save.png");
  ASSERT_EQ(shot.size(), QSize(720, 820));
  // The checked radio button is the only solid accent disc in the upper part of the System tab;
  // the primary (Save) button is the only wide accent block in the footer.
  auto radio = find_block(shot, kTerra, 10, 10, 80, 400);
  auto save = find_block(shot, kTerra, 60, 20, shot.height() - 100, shot.height());
  ASSERT_TRUE(radio && save);

  // Bluetooth is checked; the arrow key moves the choice to USB, as on any radio group.
  display_->run("xdotool", {"mousemove", "--window", win, std::to_string(radio->x()),
                            std::to_string(radio->y()), "click", "1"});
  display_->run("xdotool", {"windowfocus", "--sync", win});
  display_->run("xdotool", {"key", "Right"});
  display_->run("xdotool", {"mousemove", "--window", win, std::to_string(save->x()),
                            std::to_string(save->y()), "click", "1"});

  ASSERT_TRUE(
      daemon.wait_for_output("Settings saved: transport=usb brightness=100 github=cleared", 30s))
      << daemon.out();
  ASSERT_TRUE(daemon.wait_for_output("Transport: USB serial (auto)", 30s)) << daemon.out();
  const std::string out = daemon.out();
  // The file is written before the save is logged, so a Bluetooth retry that reads it in between
  // may switch first; either way the switch comes from this daemon, without a restart.
  EXPECT_LT(out.find("Transport: BLE"), out.find("Transport: USB serial (auto)"));
  EXPECT_THAT(out, Not(HasSubstr("[ui]")));  // the window's own lines stay in the window

  std::ifstream file(home.path() / "config" / "tolvo" / "config.json");
  auto saved = nlohmann::ordered_json::parse(file);
  EXPECT_EQ(saved["transport"], "usb");
  std::this_thread::sleep_for(1s);  // lets the log view show the saved lines
  display_->screenshot(win, kArtifacts / "window_after_save.png");

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(30s), 0) << daemon.out() << daemon.err();
}

// Started hidden to the tray (the login start), the daemon is brought forward by a second
// start, which then ends; a first daemon that does not answer (stopped here) leaves the second
// running as before, saying that another one runs.
TEST_F(WindowUnderX, ASecondStartShowsTheRunningDaemonsWindowAndEnds) {
  testing::FakeSerialDevice device;
  ChildProcess first(kDaemon, {"--demo", "--minimized", "--serial", device.path()}, env());
  ASSERT_TRUE(first.wait_for_output("Transport: USB serial (" + device.path() + ")", 60s))
      << first.out() << first.err();
  const std::string panel = display_->wait_for_window("^panel$", 10s).value_or("");
  for (int i = 0;
       i < 100 &&
       display_->run("xwininfo", {"-tree", "-id", panel}).find("tolvo-daemon") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_THAT(display_->run("xwininfo", {"-tree", "-id", panel}), HasSubstr("tolvo-daemon"));
  EXPECT_FALSE(display_->wait_for_window("^Tolvo$", 2s)) << "--minimized showed the window";

  ChildProcess second(kDaemon, {"--demo"}, env());
  EXPECT_EQ(second.wait(30s), 0) << second.out() << second.err();
  EXPECT_THAT(second.out(), HasSubstr("] Tolvo is already running — showing its window\n"));
  EXPECT_THAT(second.out(), Not(HasSubstr("Transport:")));
  EXPECT_THAT(second.out(), Not(HasSubstr("Another tolvo-daemon")));
  const auto win = display_->wait_for_window("^Tolvo$", 30s);
  ASSERT_TRUE(win) << first.out();
  std::this_thread::sleep_for(1500ms);  // the log view catches up before the screenshot
  display_->screenshot(*win, kArtifacts / "window_second_start.png");

  first.signal(SIGSTOP);
  testing::FakeSerialDevice device2;
  ChildProcess third(kDaemon, {"--demo", "--serial", device2.path()}, env());
  EXPECT_TRUE(
      third.wait_for_output("] Another tolvo-daemon is already running for this user (pid " +
                                std::to_string(first.pid()) + ")\n",
                            30s))
      << third.out() << third.err();
  EXPECT_TRUE(third.wait_for_output("Transport: USB serial (" + device2.path() + ")", 30s))
      << third.out();
  EXPECT_THAT(third.out(), Not(HasSubstr("showing its window")));
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(30s), 0) << third.out() << third.err();
  first.signal(SIGCONT);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(30s), 0) << first.out() << first.err();
}

}  // namespace
}  // namespace tolvo
