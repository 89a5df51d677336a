// Where no window can be shown, the daemon says why on its console, falls back to running the
// worker alone, and ends cleanly on an interrupt.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "child_process.h"
#include "temp_env.h"
#include "window_support.h"

namespace tolvo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;

const std::string kDaemon = TOLVO_BUILD_DIR "/tolvo-daemon";

struct FallbackCase {
  const char* name;
  std::map<std::string, std::optional<std::string>> display_env;
  const char* tray_line;  // the line, or how it begins; {home} stands for the home folder
  int stop_signal = SIGINT;
};

TEST(WindowFallback, NoWindowMeansAConsoleLineAndTheWorkerRunsOn) {
  const FallbackCase cases[] = {
      {"no display",
       {{"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"QT_QPA_PLATFORM", std::nullopt}},
       "[tray] Qt GUI not available: no display to show a window on\n"},
      {"a platform without a system tray",
       {{"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", std::nullopt},
        {"QT_QPA_PLATFORM", "offscreen"}},
       "[tray] no system tray available on this platform\n"},
      // Display variables left behind by another session: Qt would end the process at once.
      {"an X display nobody serves",
       {{"DISPLAY", ":99"}, {"WAYLAND_DISPLAY", std::nullopt}, {"QT_QPA_PLATFORM", std::nullopt}},
       "[tray] Qt GUI not available: cannot connect to X display ':99': /tmp/.X11-unix/X99: ",
       SIGTERM},
      {"a Wayland socket that has gone",
       {{"DISPLAY", std::nullopt},
        {"WAYLAND_DISPLAY", "wayland-7"},
        {"XDG_RUNTIME_DIR", "{home}"},
        {"QT_QPA_PLATFORM", std::nullopt}},
       "[tray] Qt GUI not available: cannot connect to Wayland display 'wayland-7': "
       "{home}/wayland-7: No such file or directory\n"},
      {"both gone, Qt told to try them in turn",
       {{"DISPLAY", ":99"},
        {"WAYLAND_DISPLAY", "wayland-7"},
        {"XDG_RUNTIME_DIR", "{home}"},
        {"QT_QPA_PLATFORM", "wayland;xcb"}},
       "[tray] Qt GUI not available: cannot connect to Wayland display 'wayland-7': "
       "{home}/wayland-7: No such file or directory; cannot connect to X display ':99': ",
       SIGTERM},
  };
  auto in_home = [](std::string text, const std::string& home) {
    for (auto at = text.find("{home}"); at != std::string::npos; at = text.find("{home}"))
      text.replace(at, 6, home);
    return text;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    testing::FakeSerialDevice device;
    auto env = c.display_env;
    for (auto& [name, value] : env) {
      if (value) value = in_home(*value, home.str());
    }
    env["HOME"] = home.str();
    env["XDG_CONFIG_HOME"] = home.str() + "/config";
    ChildProcess daemon(kDaemon, {"--demo", "--serial", device.path()}, env);
    ASSERT_TRUE(daemon.wait_for_output("Tray unavailable — falling back to headless mode.", 60s))
        << daemon.out() << daemon.err();
    ASSERT_TRUE(daemon.wait_for_output("Transport: USB serial (" + device.path() + ")", 60s))
        << daemon.out();

    // Records flow without a window.
    ASSERT_TRUE(daemon.wait_for_output("] Sending: ", 60s)) << daemon.out();

    const std::string out = daemon.out();
    const auto tray_at = out.find(in_home(c.tray_line, home.str()));
    ASSERT_NE(tray_at, std::string::npos) << out;
    // A console line of its own: not time-stamped, and printed before the fallback is logged.
    EXPECT_TRUE(tray_at == 0 || out[tray_at - 1] == '\n');
    EXPECT_LT(tray_at, out.find("Tray unavailable"));
    EXPECT_FALSE(daemon.wait(300ms)) << "the daemon ended: " << out << daemon.err();

    daemon.signal(c.stop_signal);
    EXPECT_EQ(daemon.wait(30s), 0) << daemon.out() << daemon.err();
    EXPECT_FALSE(daemon.exited_by_signal());
    EXPECT_THAT(daemon.out(), HasSubstr("] Stopped\n"));
  }
}

}  // namespace
}  // namespace tolvo
