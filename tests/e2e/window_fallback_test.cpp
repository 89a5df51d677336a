// Where no window can be shown, the daemon says why on its console, falls back to running the
// worker alone, and ends cleanly on an interrupt; where a display has no tray, the window shows
// alone; a start without a usable Claude Code login says so in a message box.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "child_process.h"
#include "temp_env.h"
#include "window_support.h"

namespace tolvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;

const std::string kDaemon = TOLVO_BUILD_DIR "/tolvo-daemon";
const std::filesystem::path kArtifacts = TOLVO_BUILD_DIR "/artifacts";

// A home of its own on `display`, with an owner-only runtime folder for the instance socket.
std::map<std::string, std::optional<std::string>> display_env(const testing::XDisplay& display,
                                                              const TempDir& home) {
  std::filesystem::create_directories(home.path() / "runtime");
  std::filesystem::permissions(home.path() / "runtime", std::filesystem::perms::owner_all);
  return {{"HOME", home.str()},
          {"XDG_CONFIG_HOME", home.str() + "/config"},
          {"XDG_RUNTIME_DIR", home.str() + "/runtime"},
          {"DISPLAY", display.name()},
          {"WAYLAND_DISPLAY", std::nullopt},
          {"QT_QPA_PLATFORM", std::nullopt}};
}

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

// A display without a system tray (stock GNOME): the window is Tolvo's only face, so it shows,
// even when asked to start hidden, and a second start brings it forward and ends.
TEST(WindowWithoutTray, TheWindowShowsAndASecondStartEnds) {
  testing::XDisplay display(false);
  ASSERT_TRUE(display.error().empty()) << display.error();
  TempDir home;
  const auto env = display_env(display, home);
  testing::FakeSerialDevice device;
  ChildProcess daemon(kDaemon, {"--demo", "--minimized", "--serial", device.path()}, env);
  const auto win = display.wait_for_window("^Tolvo$", 60s);
  ASSERT_TRUE(win) << daemon.out() << daemon.err();
  ASSERT_TRUE(daemon.wait_for_output("] Sending: ", 60s)) << daemon.out();
  EXPECT_THAT(daemon.out(), HasSubstr("[tray] no system tray available on this platform\n"));
  EXPECT_THAT(daemon.out(), Not(HasSubstr("Tray unavailable")));
  std::this_thread::sleep_for(1500ms);  // the log view catches up before the screenshot
  EXPECT_FALSE(display.screenshot(*win, kArtifacts / "window_no_tray.png").isNull());

  ChildProcess second(kDaemon, {"--demo"}, env);
  EXPECT_EQ(second.wait(30s), 0) << second.out() << second.err();
  EXPECT_THAT(second.out(), HasSubstr("] Tolvo is already running — showing its window\n"));

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(30s), 0) << daemon.out() << daemon.err();
}

// With a display and no usable Claude Code login, a message box names the file, the reason and
// the fix; closing it ends start-up with status 1, as without a display.
TEST(WindowWithoutTray, UnusableCredentialsShowAMessageBoxAndEndWithStatusOne) {
  testing::XDisplay display(false);
  ASSERT_TRUE(display.error().empty()) << display.error();
  const struct {
    const char* name;
    std::optional<std::string> file;  // the credentials file's content; none: no file
    const char* reason;
  } cases[] = {
      {"missing", std::nullopt, "Credentials not found at "},
      {"no_token", R"({"claudeAiOauth":{"refreshToken":"r"}})",
       "No accessToken in credentials file"},
      {"not_json", R"({"claudeAiOauth":{)", " is not valid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::string file = home.str() + "/.claude/.credentials.json";
    if (c.file) testing::write_file(file, *c.file);
    ChildProcess daemon(kDaemon, {}, display_env(display, home));
    const auto box = display.wait_for_window("cannot start", 60s);
    ASSERT_TRUE(box) << daemon.out() << daemon.err();
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(
        display.screenshot(*box, kArtifacts / (std::string("credentials_") + c.name + ".png"))
            .isNull());
    display.run("xdotool", {"windowfocus", "--sync", *box});
    display.run("xdotool", {"key", "Return"});  // the box's OK
    EXPECT_EQ(daemon.wait(30s), 1) << daemon.out() << daemon.err();
    EXPECT_THAT(daemon.err(), HasSubstr(c.reason));
    EXPECT_THAT(daemon.err(), HasSubstr("Claude Code credentials file: " + file +
                                        " — run `claude` and log in, or start with --demo\n"));
    EXPECT_THAT(daemon.out(), Not(HasSubstr("Transport:")));
  }
}

}  // namespace
}  // namespace tolvo
