// No token leaves the places made for it: a full live run of the built daemon (its console, its
// log file, its settings, its records) with distinctive tokens (Claude Code OAuth access and
// refresh tokens that get refreshed, a GitHub token in the credential store), against loopback
// services that also fail and even echo the token back in their error answers. Run only through
// tests/support/with_keyring.sh, which gives this program and the daemon a private, unlocked GNOME
// Keyring on a private session bus.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "child_process.h"
#include "core/json.h"
#include "github_server.h"
#include "http_server.h"
#include "pty_peer.h"
#include "settings/config.h"
#include "temp_env.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::ChildProcess;
using testing::GitHubReply;
using testing::GitHubRequest;
using testing::GitHubServer;
using testing::LoopbackHttpServer;
using testing::PtyPeer;
using testing::read_file;
using testing::ReceivedRequest;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Random after their well-known prefixes and sharing no piece, so any piece of one is
// recognisable as that token.
struct Secret {
  std::string prefix;  // shared by every token of the kind: not itself a secret
  std::string body;
  std::string value() const { return prefix + body; }
};
const Secret kAccessOld{"sk-ant-oat01-", "Qv3xA9mZt7KpW2rLc8YhN4bE"};
const Secret kRefreshOld{"sk-ant-ort01-", "Hm5kR2uJd6FqS1vXg3ZoT8wC"};
const Secret kAccessNew{"sk-ant-oat01-", "Pn8rB4eGy1LsV7cQk5MdU2hX"};
const Secret kRefreshNew{"sk-ant-ort01-", "Rt6vN3aHw9DjF5pYx2KgE7zM"};
const Secret kGitHub{"ghp_", "Wd2zC8fTq4XnJ6bRm1VsL9kP"};
const Secret* const kSecrets[] = {&kAccessOld, &kRefreshOld, &kAccessNew, &kRefreshNew, &kGitHub};

// Where a text gives away any token: the whole value, its prefix followed by the first few
// characters of the secret part, or any eight characters of the secret part on their own.
std::vector<std::string> leaks_in(const std::string& text) {
  std::vector<std::string> found;
  for (const Secret* s : kSecrets) {
    if (text.find(s->prefix + s->body.substr(0, 4)) != std::string::npos) {
      found.push_back(s->value() + " (with its prefix)");
      continue;
    }
    for (std::size_t at = 0; at + 8 <= s->body.size(); ++at) {
      if (text.find(s->body.substr(at, 8)) != std::string::npos) {
        found.push_back(s->value() + " (the piece " + s->body.substr(at, 8) + ")");
        break;
      }
    }
  }
  return found;
}

// An error answer that quotes the credential the request came with, as some proxies and
// debugging front ends do.
std::string echoing(const std::optional<std::string>& authorization) {
  return R"({"message": "rejected credential )" + authorization.value_or("") +
         R"( for this request, see the documentation"})";
}

TEST(Secrets, NoTokenReachesTheConsoleTheSettingsOrAnyErrorText) {
  TempDir home;
  ScopedEnv xdg("XDG_CONFIG_HOME", (home.path() / "config").string());
  const double now_s = static_cast<double>(std::time(nullptr));
  const long long now = static_cast<long long>(now_s);

  // The usage service: refuses the credential and quotes it, fails, then answers.
  LoopbackHttpServer api;
  std::atomic<int> probes = 0;
  api.on("POST", "/v1/messages", [&](const ReceivedRequest& r) {
    ++probes;
    if (probes == 1) return CannedResponse{401, {}, echoing(r.header("authorization"))};
    if (probes == 2) return CannedResponse{500, {}, echoing(r.header("authorization"))};
    return CannedResponse{200,
                          {{"anthropic-ratelimit-unified-5h-utilization", "0.3"},
                           {"anthropic-ratelimit-unified-5h-reset", std::to_string(now + 3600)},
                           {"anthropic-ratelimit-unified-5h-status", "allowed"}},
                          R"({"id":"msg"})"};
  });
  // The OAuth endpoint: rejects the first renewal quoting the refresh token it got, then hands
  // out the new pair.
  std::atomic<int> refreshes = 0;
  api.on("POST", "/v1/oauth/token", [&](const ReceivedRequest& r) {
    if (++refreshes == 1)
      return CannedResponse{
          400, {}, R"({"error": "invalid_grant", "body": )" + Json(r.body).dump() + "}"};
    return CannedResponse{200,
                          {},
                          Json({{"access_token", kAccessNew.value()},
                                {"refresh_token", kRefreshNew.value()},
                                {"expires_in", 28800}})
                              .dump()};
  });

  // GitHub: every source meets an error that quotes the token, and the issue count works later.
  GitHubServer gh;
  std::atomic<int> searches = 0;
  gh.route("/search/issues", [&](const GitHubRequest& r) {
    if (++searches <= 2) return GitHubReply{500, echoing(r.header("authorization"))};
    return GitHubReply{200, R"({"total_count": 3, "items": []})"};
  });
  gh.route("/user/repos", [&](const GitHubRequest& r) {
    // Padded so that the cut of a long body to its first 120 characters lands in the token.
    return GitHubReply{502, std::string(72, ' ') + echoing(r.header("authorization"))};
  });
  gh.route("/user", GitHubReply{200, R"({"login": "octo"})"});
  gh.route("/orgs/acme/members/octo/copilot", [&](const GitHubRequest& r) {
    return GitHubReply{403, echoing(r.header("authorization"))};
  });

  // The GitHub token goes to the credential store; the file keeps only a reference to it.
  Settings cfg;
  cfg.github_token = kGitHub.value();
  cfg.copilot_org = "acme";
  cfg.poll_interval = 5;
  save_settings(cfg);
  ASSERT_EQ(Json::parse(read_file(config_path()))["github_token"],
            "keyring:tolvo-daemon:github_token");

  // Two minutes left: every poll tries to renew until it succeeds.
  Json creds = {{"claudeAiOauth",
                 {{"accessToken", kAccessOld.value()},
                  {"refreshToken", kRefreshOld.value()},
                  {"expiresAt", static_cast<long long>((now_s + 120) * 1000)},
                  {"scopes", Json::array({"user:inference"})}}}};
  write_file(home.path() / ".claude" / ".credentials.json", creds.dump());

  PtyPeer device;
  ChildProcess daemon(TOLVO_BUILD_DIR "/tolvo-daemon", {"--headless", "--serial", device.path()},
                      {{"HOME", home.str()},
                       {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                       {"XDG_STATE_HOME", (home.path() / "state").string()},
                       {"TOLVO_API_URL", api.url()},
                       {"TOLVO_CONSOLE_URL", api.url()},
                       {"TOLVO_GITHUB_API_URL", gh.base_url()}});
  // Three records: a refused probe, a failed one, then one with numbers after the renewal.
  std::string line, all_records;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(device.read_line(line, 90)) << daemon.out() << daemon.err();
    all_records += line + "\n";
  }
  ASSERT_TRUE(daemon.wait_for_output("OAuth token refreshed", 10s)) << daemon.out();
  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.wait(30s), 0);

  const std::string out = daemon.out();
  // The failures were met and reported, so there were error texts to look through.
  for (const char* reported :
       {"Token refresh rejected (HTTP 400)", "Auth failed (HTTP 401)", "API status 500",
        "GitHub fetch failed: http 500: ", "CI fetch failed: http 502: ",
        "Copilot seat fetch failed: forbidden (403): "}) {
    EXPECT_THAT(out, ::testing::HasSubstr(reported)) << out;
  }
  // The renewal did happen, and the services did see the tokens.
  EXPECT_EQ(Json::parse(read_file(home.path() / ".claude" /
                                  ".credentials.json"))["claudeAiOauth"]["accessToken"],
            kAccessNew.value());
  bool github_saw_token = false;
  for (const auto& r : gh.requests()) {
    github_saw_token |= r.header("authorization") == "Bearer " + kGitHub.value();
  }
  EXPECT_TRUE(github_saw_token);

  EXPECT_THAT(leaks_in(out), ::testing::IsEmpty()) << out;
  // The log file holds the same lines, failures included, and no token either.
  const std::string logged = read_file(home.path() / "state" / "tolvo" / "tolvo-daemon.log");
  EXPECT_EQ(logged, out);
  EXPECT_THAT(leaks_in(logged), ::testing::IsEmpty()) << logged;
  EXPECT_THAT(leaks_in(daemon.err()), ::testing::IsEmpty()) << daemon.err();
  EXPECT_THAT(leaks_in(all_records), ::testing::IsEmpty()) << all_records;
  // Every file under the settings folder, leftovers included.
  for (const auto& e : fs::recursive_directory_iterator(home.path() / "config")) {
    if (!e.is_regular_file()) continue;
    EXPECT_THAT(leaks_in(read_file(e.path())), ::testing::IsEmpty()) << e.path();
  }
  // The credentials file holds only the current pair, the spent one is gone.
  const std::string stored = read_file(home.path() / ".claude" / ".credentials.json");
  EXPECT_EQ(stored.find(kRefreshOld.body), std::string::npos);
  EXPECT_EQ(stored.find(kAccessOld.body), std::string::npos);
}

}  // namespace
}  // namespace tolvo
