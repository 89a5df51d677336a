// The built daemon and Claude Code's hooks: events left in the hook spool of a private state
// folder while the daemon waits between records reach the desk device (a pseudo-terminal) at
// the head of the event strip, within a tick, without asking the usage service again. The poll
// interval is five minutes, so every record after the first one that comes sooner was made
// because of the hooks.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "core/hook_waits.h"
#include "core/json.h"
#include "hooks/hook_spool.h"
#include "http_server.h"
#include "pty_peer.h"
#include "temp_env.h"

namespace tolvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::ChildProcess;
using testing::LoopbackHttpServer;
using testing::PtyPeer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Long enough to tell a record the hooks brought from the next poll's.
constexpr int POLL_SECONDS = 300;
// How long a test waits for a record it expects within a tick or two.
constexpr double RECORD_WAIT_S = 60;

// A home with Claude Code credentials, settings with `poll_interval`, a usage service at a
// loopback server and a desk device; the daemon started headless on it with a state folder of the
// test's own, whose hook spool the test (in the role of tolvo-hook) writes to.
class HookWake : public ::testing::Test {
 protected:
  void SetUp() override {
    const long long now_s = static_cast<long long>(std::time(nullptr));
    api.reply(
        "POST", "/v1/messages",
        CannedResponse{200,
                       {{"anthropic-ratelimit-unified-5h-utilization", "0.2"},
                        {"anthropic-ratelimit-unified-5h-reset", std::to_string(now_s + 3600)},
                        {"anthropic-ratelimit-unified-5h-status", "allowed"},
                        {"anthropic-ratelimit-unified-7d-utilization", "0.1"},
                        {"anthropic-ratelimit-unified-7d-reset", std::to_string(now_s + 86400)}},
                       R"({"id":"msg"})"});
    write_file(home.path() / ".claude" / ".credentials.json",
               Json{{"claudeAiOauth",
                     {{"accessToken", "sk-ant-oat01-test"},
                      {"refreshToken", "rt-1"},
                      {"expiresAt", (now_s + 86400) * 1000},
                      {"scopes", Json::array({"user:inference"})}}}}
                   .dump());
  }

  void start(int poll_seconds = POLL_SECONDS) {
    write_file(home.path() / "config" / "tolvo" / "config.json",
               Json{{"transport", "usb"}, {"poll_interval", poll_seconds}}.dump());
    daemon = std::make_unique<ChildProcess>(
        TOLVO_BUILD_DIR "/tolvo-daemon",
        std::vector<std::string>{"--headless", "--serial", device.path()},
        std::map<std::string, std::optional<std::string>>{
            {"HOME", home.str()},
            {"XDG_CONFIG_HOME", home.str() + "/config"},
            {"XDG_STATE_HOME", home.str() + "/state"},
            {"TOLVO_API_URL", api.url()},
            {"TOLVO_CONSOLE_URL", api.url()}});
  }

  void TearDown() override {
    if (!daemon) return;
    daemon->signal(SIGINT);
    EXPECT_EQ(daemon->wait(30s), 0) << daemon->out() << daemon->err();
  }

  // The next record the device receives.
  Json next_record() {
    std::string line;
    if (!device.read_line(line, RECORD_WAIT_S)) {
      ADD_FAILURE() << "no record came\n" << daemon->out() << daemon->err();
      return Json::object();
    }
    records.push_back(line);
    return Json::parse(line);
  }
  // Records until one whose strip starts with `head` (at most `most` records).
  Json record_headed(const std::string& head, int most = 5) {
    for (int i = 0; i < most; ++i) {
      Json r = next_record();
      if (!r.contains("evts")) return r;
      if (r["evts"][0] == head) return r;
    }
    ADD_FAILURE() << "no record starts its strip with " << head;
    return Json::object();
  }
  std::size_t probes() const { return api.requests().size(); }

  // What tolvo-hook leaves for one hook, made now.
  void hook(HookKind kind, const std::string& session, const std::string& project,
            const std::string& message = "") {
    const HookEvent event{kind,
                          session,
                          project,
                          message,
                          static_cast<double>(std::time(nullptr)),
                          new_hook_event_id()};
    ASSERT_TRUE(put_hook_event(spool, event));
  }

  TempDir home;
  ScopedEnv state_env{"XDG_STATE_HOME", home.str() + "/state"};  // this process's view of it
  const std::string spool = hook_spool_folder();
  LoopbackHttpServer api;
  PtyPeer device;
  std::unique_ptr<ChildProcess> daemon;
  std::vector<std::string> records;
};

TEST_F(HookWake, AWaitLightsTheStripWithinATickAndTheNextPromptClearsIt) {
  start();
  const Json first = next_record();
  ASSERT_TRUE(first.contains("evts")) << first.dump();
  EXPECT_EQ(first["evts"], Json::array({"All clear"}));
  const std::size_t polled = probes();
  ASSERT_EQ(polled, 1u);

  hook(HookKind::PERMISSION, "6f1c0d2e-session-one", "tolvo",
       "Claude needs your permission to use Bash");
  const Json waiting = next_record();
  EXPECT_EQ(waiting["evts"], Json::array({"Claude needs you — tolvo"}));
  EXPECT_EQ(waiting["s"], first["s"]);
  EXPECT_EQ(waiting["chg"], false);

  hook(HookKind::WORK, "6f1c0d2e-session-one", "tolvo");
  const Json cleared = next_record();
  EXPECT_EQ(cleared["evts"], Json::array({"All clear"}));

  // Two sessions: the one line counts them, whatever tick each came in.
  hook(HookKind::DONE, "a7e9-session-two", "web");
  hook(HookKind::QUESTION, "b3d4-session-three", "api", "Claude has a question for you");
  const Json several = record_headed("Claude needs you — 2 sessions");
  EXPECT_EQ(several["evts"].size(), 1u);
  hook(HookKind::END, "b3d4-session-three", "api");
  record_headed("Claude is done — web");

  // None of these records asked the usage service: the poll that made the first one is the
  // only one so far.
  EXPECT_EQ(probes(), polled);
  // The log says nothing of the hooks but what it says of every record.
  EXPECT_THAT(daemon->out(), Not(HasSubstr("permission")));
  EXPECT_THAT(daemon->out(), Not(HasSubstr("session-one")));
  std::cout << "device records (poll, permission prompt, next prompt, several sessions, one "
               "ended):\n";
  for (const std::string& r : records) std::cout << "  " << r << "\n";
}

// A few thousand events as fast as they can be written: the spool holds a bounded number of
// them, the daemon takes them tick by tick, holds 64 sessions at most, logs nothing per event and
// goes on polling at its own pace.
TEST_F(HookWake, AFloodLeavesTheDaemonPollingNormally) {
  start(5);
  next_record();
  std::vector<std::string> written;  // the sessions whose event the spool took
  for (int i = 0; i < 3000; ++i) {
    const HookEvent event{HookKind::PERMISSION,
                          "flood-" + std::to_string(i),
                          "p" + std::to_string(i),
                          "Claude needs your permission to use \x1b[31mBash",
                          static_cast<double>(std::time(nullptr)),
                          new_hook_event_id()};
    if (put_hook_event(spool, event)) written.push_back(event.session);
  }
  ASSERT_GE(written.size(), HOOK_SPOOL_MAX_FILES);
  const Json crowded = record_headed("Claude needs you — 64 sessions", 20);
  EXPECT_LE(crowded.dump().size(), 1000u);

  // The polls go on: two more probes come, and records the spool brought between them asked
  // nothing of the service.
  const std::size_t before = probes();
  for (int i = 0; i < 30 && probes() < before + 2; ++i) next_record();
  EXPECT_GE(probes(), before + 2);
  EXPECT_LT(probes(), records.size());

  // Each session's end clears its wait amid the crowd; the spool takes them as it drains.
  for (const std::string& session : written) {
    const HookEvent end{
        HookKind::END,      session, "", "", static_cast<double>(std::time(nullptr)),
        new_hook_event_id()};
    int tries = 0;
    while (!put_hook_event(spool, end) && ++tries < 400)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_LT(tries, 400) << "the spool stayed full";
  }
  record_headed("All clear", 40);

  const std::string out = daemon->out();
  EXPECT_THAT(out, Not(HasSubstr("flood-")));
  EXPECT_THAT(out, Not(HasSubstr("\x1b")));
  std::size_t lines = 0, sending = 0;
  for (std::size_t at = 0; (at = out.find('\n', at)) != std::string::npos; ++at) ++lines;
  for (std::size_t at = 0; (at = out.find("Sending: ", at)) != std::string::npos; ++at) ++sending;
  EXPECT_LE(lines, sending + 10) << out;  // start-up lines and a few more, not one per event
}

}  // namespace
}  // namespace tolvo
