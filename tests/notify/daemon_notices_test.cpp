// Scripted runs of the whole program with its window (Xvfb with a tray host): the usage service
// at a loopback server, the desk device a pseudo-terminal, and the desktop's notification
// service the fake on the private session bus of tests/support/with_notifications.sh. A session
// crossing 80 % raises exactly one notification; so does each Claude Code session that starts
// waiting, told by the built tolvo-hook as Claude Code runs it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <map>
#include <optional>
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
using ::testing::HasSubstr;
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

// Runs the built tolvo-hook as Claude Code runs a hook command: the event's JSON on standard
// input, the user's environment. Returns its exit status and what it printed.
struct HookRun {
  std::optional<int> status;
  std::string out;
};
HookRun run_hook(const TempDir& home, const Json& payload,
                 const std::map<std::string, std::optional<std::string>>& env) {
  static int n = 0;
  const std::filesystem::path input = home.path() / ("hook-input-" + std::to_string(++n) + ".json");
  write_file(input, payload.dump());
  ChildProcess hook("/bin/sh",
                    {"-c", "exec \"$0\" < \"$1\"", TOLVO_BUILD_DIR "/tolvo-hook", input.string()},
                    env);
  HookRun run;
  run.status = hook.wait(30s);
  run.out = hook.out();
  return run;
}

// Claude Code's hook input for one event of a session in `project` under the test's home.
Json claude_hook(const TempDir& home, const std::string& event, const std::string& session,
                 const std::string& project) {
  const std::string cwd = home.str() + "/src/" + project;
  Json payload = {{"session_id", session},
                  {"transcript_path",
                   home.str() + "/.claude/projects/-src-" + project + "/" + session + ".jsonl"},
                  {"cwd", cwd},
                  {"permission_mode", "default"},
                  {"hook_event_name", event}};
  if (event == "Notification") {
    payload["message"] = "Claude needs your permission to use Bash";
    payload["title"] = "Claude Code";
    payload["notification_type"] = "permission_prompt";
  } else if (event == "Stop") {
    payload["stop_hook_active"] = false;
  } else if (event == "UserPromptSubmit") {
    payload["prompt"] = "yes, go on";
  }
  return payload;
}

TEST(ScriptedRun, ClaudeCodesHookLightsTheStripAndTellsTheDesktopOnce) {
  const char* bus = std::getenv("TOLVO_NOTIFICATIONS_BUS");
  if (!bus || std::string(std::getenv("TOLVO_FAKE_NOTIFICATIONS")) != "yes")
    GTEST_SKIP() << "run through tests/support/with_notifications.sh with the service";
  XDisplay display(true);
  ASSERT_TRUE(display.error().empty()) << display.error();

  TempDir home;
  const long long now_s = static_cast<long long>(std::time(nullptr));
  LoopbackHttpServer api;
  api.reply("POST", "/v1/messages", usage("0.30", now_s + 3600));
  write_file(home.path() / ".claude" / ".credentials.json",
             Json{{"claudeAiOauth",
                   {{"accessToken", "sk-ant-oat01-test"},
                    {"refreshToken", "rt-1"},
                    {"expiresAt", (now_s + 86400) * 1000},
                    {"scopes", Json::array({"user:inference"})}}}}
                 .dump());
  // Five minutes between polls: a record that comes sooner was made for the hooks.
  write_file(home.path() / "config" / "tolvo" / "config.json",
             Json{{"transport", "usb"}, {"poll_interval", 300}}.dump());
  std::filesystem::create_directories(home.path() / "runtime");
  std::filesystem::permissions(home.path() / "runtime", std::filesystem::perms::owner_all);
  const std::map<std::string, std::optional<std::string>> user_env = {
      {"HOME", home.str()},
      {"XDG_CONFIG_HOME", home.str() + "/config"},
      {"XDG_STATE_HOME", home.str() + "/state"},
      {"XDG_RUNTIME_DIR", home.str() + "/runtime"}};
  std::map<std::string, std::optional<std::string>> daemon_env = user_env;
  daemon_env.insert({{"DISPLAY", display.name()},
                     {"WAYLAND_DISPLAY", std::nullopt},
                     {"QT_QPA_PLATFORM", std::nullopt},
                     {"DBUS_SESSION_BUS_ADDRESS", std::string(bus)},
                     {"TOLVO_API_URL", api.url()},
                     {"TOLVO_CONSOLE_URL", api.url()}});

  PtyPeer device;
  ChildProcess daemon(TOLVO_BUILD_DIR "/tolvo-daemon", {"--serial", device.path()}, daemon_env);
  const std::optional<std::string> window = display.wait_for_window("^Tolvo$", 60s);
  ASSERT_TRUE(window) << daemon.out() << daemon.err();

  std::vector<std::string> lines;
  auto next_strip = [&] {
    std::string line;
    EXPECT_TRUE(device.read_line(line, 60)) << daemon.out() << daemon.err();
    lines.push_back(line);
    return line.empty() ? Json() : Json::parse(line)["evts"];
  };
  auto hook = [&](const char* event, const char* session, const char* project) {
    const auto started = std::chrono::steady_clock::now();
    const HookRun run = run_hook(home, claude_hook(home, event, session, project), user_env);
    EXPECT_EQ(run.status, 0) << event;
    EXPECT_EQ(run.out, "") << event;
    return started;
  };
  auto seconds_since = [](std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  };

  EXPECT_EQ(next_strip(), Json::array({"All clear"}));
  const auto asked = hook("Notification", "9b2f6c1e-0d4a-4e61-8f3b-2a7c5d9e1f08", "tolvo");
  EXPECT_EQ(next_strip(), Json::array({"Claude needs you — tolvo"}));
  const double lit_after = seconds_since(asked);
  hook("Stop", "51c8e7a2-6b3d-4f9e-a0c4-7d2e8b1f6a35", "web");
  EXPECT_EQ(next_strip(), Json::array({"Claude needs you — 2 sessions"}));
  std::this_thread::sleep_for(1s);  // the window's drain, every 200 ms, shows it
  std::filesystem::create_directories(TOLVO_BUILD_DIR "/artifacts");
  display.screenshot(
      *window, std::filesystem::path(TOLVO_BUILD_DIR "/artifacts") / "claude_waiting_run.png");
  hook("UserPromptSubmit", "9b2f6c1e-0d4a-4e61-8f3b-2a7c5d9e1f08", "tolvo");
  EXPECT_EQ(next_strip(), Json::array({"Claude is done — web"}));
  hook("UserPromptSubmit", "51c8e7a2-6b3d-4f9e-a0c4-7d2e8b1f6a35", "web");
  EXPECT_EQ(next_strip(), Json::array({"All clear"}));
  // The window's drain has seen every record within 200 ms of its send; the fake logs each
  // call it takes.
  const auto told = [&] {
    return notifications_of("Claude needs you") == 1 && notifications_of("Claude is done") == 1;
  };
  for (int i = 0; i < 100 && !told(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(notifications_of("Claude needs you"), 1) << daemon.out();
  EXPECT_EQ(notifications_of("Claude is done"), 1) << daemon.out();
  const std::string calls = testing::read_file(std::getenv("TOLVO_FAKE_NOTIFICATIONS_LOG"));
  EXPECT_THAT(calls, HasSubstr("\"Claude needs you\" \"Claude needs your permission to use Bash — "
                               "tolvo\""));
  EXPECT_THAT(calls, HasSubstr("\"Claude is done\" \"Claude is done — web\""));
  EXPECT_EQ(api.requests().size(), 1u);  // the hooks' records asked the usage service nothing

  std::cout << "device records: before, a permission prompt in tolvo, a finished turn in web, "
               "the next prompt in tolvo, then in web:\n";
  for (const std::string& l : lines) std::cout << "  " << l << "\n";
  std::cout << "strip lit " << lit_after << " s after tolvo-hook started (one tick is " << 2
            << " s)\n";

  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.wait(30s), 0) << daemon.out() << daemon.err();
}

}  // namespace
}  // namespace tolvo
