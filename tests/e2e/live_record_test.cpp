// The daemon without --demo: a Claude Code credentials file in a temporary home, a loopback
// usage service and OAuth endpoint, and a pseudo-terminal as the desk device.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <ctime>

#include "child_process.h"
#include "core/json.h"
#include "http_server.h"
#include "pty_peer.h"
#include "temp_env.h"

namespace tolvo {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::ChildProcess;
using testing::LoopbackHttpServer;
using testing::PtyPeer;
using testing::TempDir;
using testing::write_file;

TEST(LiveRecord, ANearExpiryTokenIsRefreshedAndTheRecordGoesOutInWireOrder) {
  TempDir home;
  LoopbackHttpServer api;
  const double now_s = static_cast<double>(std::time(nullptr));
  api.reply("POST", "/v1/messages",
            CannedResponse{200,
                           {{"anthropic-ratelimit-unified-5h-utilization", "0.42"},
                            {"anthropic-ratelimit-unified-5h-reset",
                             std::to_string(static_cast<long long>(now_s) + 3600)},
                            {"anthropic-ratelimit-unified-5h-status", "allowed"},
                            {"anthropic-ratelimit-unified-7d-utilization", "0.1"},
                            {"anthropic-ratelimit-unified-7d-reset",
                             std::to_string(static_cast<long long>(now_s) + 86400)}},
                           R"({"id":"msg"})"});
  api.reply("POST", "/v1/oauth/token",
            CannedResponse{200,
                           {},
                           R"({"access_token":"sk-ant-oat01-renewed","refresh_token":"rt-2",)"
                           R"("expires_in":28800})"});
  // Two minutes left: the first poll renews the token before it probes.
  Json creds = {{"claudeAiOauth",
                 {{"accessToken", "sk-ant-oat01-old"},
                  {"refreshToken", "rt-1"},
                  {"expiresAt", static_cast<long long>((now_s + 120) * 1000)},
                  {"scopes", Json::array({"user:inference"})}}}};
  write_file(home.path() / ".claude" / ".credentials.json", creds.dump());

  PtyPeer device;
  ChildProcess daemon(TOLVO_BUILD_DIR "/tolvo-daemon", {"--headless", "--serial", device.path()},
                      {{"HOME", home.str()},
                       {"XDG_CONFIG_HOME", home.str() + "/config"},
                       {"TOLVO_API_URL", api.url()},
                       {"TOLVO_CONSOLE_URL", api.url()}});
  std::string line;
  ASSERT_TRUE(device.read_line(line, 60)) << daemon.out() << daemon.err();
  Json record = Json::parse(line);
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  // No logs, GitHub token or Copilot organisation here: the Today block carries zero totals,
  // GitHub and CI are off, Copilot reports nothing.
  const std::vector<std::string> expected = {
      "s",   "sr",  "w",    "wr",  "st",  "ok", "c",   "cw",  "mo", "ms", "mh",  "mf",
      "mow", "msw", "mhw",  "mfw", "ch",  "tk", "se",  "pj",  "ge", "gi", "gp",  "cie",
      "cp",  "br",  "apps", "tac", "tch", "ps", "pst", "chg", "nm", "md", "evts"};
  EXPECT_THAT(keys, ElementsAreArray(expected)) << line;
  EXPECT_EQ(record["s"], 42);
  EXPECT_EQ(record["chg"], true);
  EXPECT_EQ(record["nm"], "Tolvo Controller");

  // The refresh happened in the first poll, and the probe used the renewed token.
  // (The first token the process sees is taken silently, so no "Picked up" line here.)
  ASSERT_TRUE(daemon.wait_for_output("OAuth token refreshed — valid for ~8h", 10s)) << daemon.out();
  bool probed_with_new = false;
  for (const auto& r : api.requests()) {
    if (r.path == "/v1/messages" && r.header("authorization") == "Bearer sk-ant-oat01-renewed") {
      probed_with_new = true;
    }
  }
  EXPECT_TRUE(probed_with_new);
  Json stored = Json::parse(testing::read_file(home.path() / ".claude" / ".credentials.json"));
  EXPECT_EQ(stored["claudeAiOauth"]["accessToken"], "sk-ant-oat01-renewed");
  EXPECT_EQ(stored["claudeAiOauth"]["scopes"], Json::array({"user:inference"}));
  EXPECT_THAT(daemon.out(), ::testing::Not(HasSubstr("sk-ant-oat01")));

  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.wait(30s), 0);
}

}  // namespace
}  // namespace tolvo
