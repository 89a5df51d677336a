// A scripted run of the whole program with its window (Xvfb with a tray host): the usage service
// at a loopback server reports a session crossing 80 % and staying above, the desk device is a
// pseudo-terminal, and the desktop's notification service is the fake on the private session bus
// of tests/support/with_notifications.sh. The crossing raises exactly one notification.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "core/json.h"
#include "http_server.h"
#include "pty_peer.h"
#include "temp_env.h"
#include "window_support.h"

namespace tolvo {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::ChildProcess;
using testing::LoopbackHttpServer;
using testing::PtyPeer;
using testing::TempDir;
using testing::write_file;
using testing::XDisplay;

// The Notify calls the fake logged that carry `summary`.
int notifications_of(const std::string& summary) {
  const std::string log = testing::read_file(std::getenv("TOLVO_FAKE_NOTIFICATIONS_LOG"));
  const std::string call = " Notify \"Tolvo\" 0 \"\" \"" + summary + "\" ";
  int count = 0;
  for (std::size_t at = log.find(call); at != std::string::npos; at = log.find(call, at + 1))
    ++count;
  return count;
}

CannedResponse usage(const char* session, long long reset_at) {
  return CannedResponse{
      200,
      {{"anthropic-ratelimit-unified-5h-utilization", session},
       {"anthropic-ratelimit-unified-5h-reset", std::to_string(reset_at)},
       {"anthropic-ratelimit-unified-5h-status", "allowed"},
       {"anthropic-ratelimit-unified-7d-utilization", "0.2"},
       {"anthropic-ratelimit-unified-7d-reset", std::to_string(reset_at + 86400)}},
      R"({"id":"msg"})"};
}

TEST(ScriptedRun, CrossingEightyPercentRaisesExactlyOneNotification) {
  const char* bus = std::getenv("TOLVO_NOTIFICATIONS_BUS");
  if (!bus || std::string(std::getenv("TOLVO_FAKE_NOTIFICATIONS")) != "yes")
    GTEST_SKIP() << "run through tests/support/with_notifications.sh with the service";
  XDisplay display(true);
  ASSERT_TRUE(display.error().empty()) << display.error();

  TempDir home;
  const long long now_s = static_cast<long long>(std::time(nullptr));
  LoopbackHttpServer api;
  // One session window, its reset an hour away: 70 %, then 85 % and above at every poll.
  api.reply_sequence("POST", "/v1/messages",
                     {usage("0.70", now_s + 3600), usage("0.85", now_s + 3600),
                      usage("0.86", now_s + 3600), usage("0.90", now_s + 3600)});
  write_file(home.path() / ".claude" / ".credentials.json",
             Json{{"claudeAiOauth",
                   {{"accessToken", "sk-ant-oat01-test"},
                    {"refreshToken", "rt-1"},
                    {"expiresAt", (now_s + 86400) * 1000},
                    {"scopes", Json::array({"user:inference"})}}}}
                 .dump());
  write_file(home.path() / "config" / "tolvo" / "config.json",
             Json{{"transport", "usb"}, {"poll_interval", 5}}.dump());
  std::filesystem::create_directories(home.path() / "runtime");
  std::filesystem::permissions(home.path() / "runtime", std::filesystem::perms::owner_all);

  PtyPeer device;
  ChildProcess daemon(TOLVO_BUILD_DIR "/tolvo-daemon", {"--serial", device.path()},
                      {{"HOME", home.str()},
                       {"XDG_CONFIG_HOME", home.str() + "/config"},
                       {"XDG_STATE_HOME", home.str() + "/state"},
                       {"XDG_RUNTIME_DIR", home.str() + "/runtime"},
                       {"DISPLAY", display.name()},
                       {"WAYLAND_DISPLAY", std::nullopt},
                       {"QT_QPA_PLATFORM", std::nullopt},
                       {"DBUS_SESSION_BUS_ADDRESS", std::string(bus)},
                       {"TOLVO_API_URL", api.url()},
                       {"TOLVO_CONSOLE_URL", api.url()}});
  const std::optional<std::string> window = display.wait_for_window("^Tolvo$", 60s);
  ASSERT_TRUE(window) << daemon.out() << daemon.err();

  // Five records: 70, 85, 86, 90, 90. The window's drain sees each within 200 ms of its send;
  // the record after the last one counted leaves it that time.
  std::vector<long long> sessions;
  for (int i = 0; i < 5; ++i) {
    std::string line;
    ASSERT_TRUE(device.read_line(line, 60)) << daemon.out() << daemon.err();
    sessions.push_back(Json::parse(line)["s"].get<long long>());
  }
  EXPECT_THAT(sessions, ElementsAre(70, 85, 86, 90, 90));
  std::string line;
  ASSERT_TRUE(device.read_line(line, 60)) << daemon.out();
  EXPECT_EQ(notifications_of("Session limit at 80 %"), 1) << daemon.out();
  EXPECT_EQ(notifications_of("Session limit at 95 %"), 0);
  EXPECT_TRUE(std::filesystem::exists(home.path() / "state" / "tolvo" / "notices.json"));
  std::filesystem::create_directories(TOLVO_BUILD_DIR "/artifacts");
  display.screenshot(*window,
                     std::filesystem::path(TOLVO_BUILD_DIR "/artifacts") / "notifications_run.png");

  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.wait(30s), 0) << daemon.out() << daemon.err();
}

}  // namespace
}  // namespace tolvo
