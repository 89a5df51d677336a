#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "child_process.h"
#include "core/events.h"
#include "core/log.h"
#include "fifo_wait.h"
#include "file_size_limit.h"
#include "http_server.h"
#include "platform/stop_signals.h"
#include "platform_base/clock.h"
#include "platform_base/paths.h"
#include "sources/claude/credentials.h"
#include "sources/claude/credentials_detail.h"
#include "temp_env.h"

namespace tolvo {
namespace {

using testing::CannedResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LoopbackHttpServer;
using ::testing::Not;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

// Every token in these tests carries SECRET, so one check shows that none reached a log line.
constexpr const char* OLD_ACCESS = "sk-ant-oat01-SECRET-old";
constexpr const char* OLD_REFRESH = "sk-ant-ort01-SECRET-old";
constexpr const char* NEW_ACCESS = "sk-ant-oat01-SECRET-new";
constexpr const char* NEW_REFRESH = "sk-ant-ort01-SECRET-new";
constexpr double NOW = 1'700'000'000.25;
constexpr long long NOW_MS = 1'700'000'000'250;

// expiresAt (milliseconds) for a token with `secs` seconds left.
long long expires_in(double secs) {
  return static_cast<long long>((NOW + secs) * 1000.0);
}

class Credentials : public ::testing::Test {
 protected:
  void SetUp() override {
    set_clock_for_testing([] { return NOW; });
    drain_log_queue(LOG_QUEUE_CAPACITY);
  }
  void TearDown() override {
    set_clock_for_testing({});
    for (const auto& line : all_logged_) EXPECT_THAT(line, Not(HasSubstr("SECRET")));
  }

  fs::path file() const { return home.path() / ".claude" / ".credentials.json"; }
  // Temporary files of writes beside the credentials file (each write names its own).
  std::vector<std::string> temporaries() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home.path() / ".claude", ec)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(".credentials.json.tolvo-tmp", 0) == 0) out.push_back(name);
    }
    return out;
  }
  void store(const Json& doc) { write_file(file(), doc.dump()); }
  void store_text(const std::string& text) { write_file(file(), text); }

  Json nested(const std::string& access, std::optional<std::string> refresh,
              std::optional<long long> expires_at) {
    Json oauth = Json::object();
    oauth["accessToken"] = access;
    if (refresh) oauth["refreshToken"] = *refresh;
    if (expires_at) oauth["expiresAt"] = *expires_at;
    return oauth;
  }
  Json doc_of(const Json& oauth) {
    Json doc = Json::object();
    doc["claudeAiOauth"] = oauth;
    return doc;
  }

  void answer_refresh(int status, const std::string& body) {
    console.reply("POST", "/v1/oauth/token", {status, {}, body});
  }
  std::string token_answer(const std::string& access, std::optional<std::string> refresh,
                           long long expires) {
    Json a = Json::object();
    a["token_type"] = "Bearer";
    a["access_token"] = access;
    if (refresh) a["refresh_token"] = *refresh;
    a["expires_in"] = expires;
    return a.dump();
  }

  std::vector<std::string> logged() {
    std::vector<std::string> out;
    for (auto& l : drain_log_queue(LOG_QUEUE_CAPACITY)) out.push_back(l.substr(11));
    all_logged_.insert(all_logged_.end(), out.begin(), out.end());
    return out;
  }

  TempDir home;
  ScopedEnv home_env{"HOME", home.str()};
  ScopedEnv client_id_env{"TOLVO_OAUTH_CLIENT_ID", std::nullopt};
  LoopbackHttpServer console;
  ScopedEnv console_env{"TOLVO_CONSOLE_URL", console.url()};
  std::vector<std::string> all_logged_;
  TokenReader tokens;  // a poller's, fresh per test
};

TEST_F(Credentials, ReadsTheNestedLayoutBeforeTheFlatOne) {
  Json doc = Json::parse(R"({"accessToken":"flat-SECRET",
      "claudeAiOauth":{"accessToken":"nested-SECRET","expiresAt":5,"scopes":["a"]}})");
  store(doc);
  EXPECT_EQ(read_credentials().dump(),
            R"({"accessToken":"nested-SECRET","expiresAt":5,"scopes":["a"]})");
  EXPECT_EQ(read_token(), "nested-SECRET");

  // An unusable nested block falls back to the flat token, alone.
  for (const char* text :
       {R"({"accessToken":"flat-SECRET","claudeAiOauth":{"accessToken":""}})",
        R"({"accessToken":"flat-SECRET","claudeAiOauth":"x","refreshToken":"r"})"}) {
    store_text(text);
    EXPECT_EQ(read_credentials().dump(), R"({"accessToken":"flat-SECRET"})");
  }
}

TEST_F(Credentials, ReadFailuresNameTheProblemButNeverQuoteTheFile) {
  try {
    read_token();
    FAIL();
  } catch (const CredentialsError& e) {
    EXPECT_EQ(std::string(e.what()), "Credentials not found at " + file().string());
  }
  const std::pair<std::string, std::string> cases[] = {
      {R"({"claudeAiOauth":{"accessToken":""},"accessToken":null})",
       "No accessToken in credentials file"},
      {R"([1,2])", "No accessToken in credentials file"},
      {R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-SECRET)", "parse error"},
      {R"({"claudeAiOauth":{"accessToken":sk-ant-oat01-SECRET}})", "parse error"},
      // A million levels fit below the file's size cap only unclosed.
      {R"({"claudeAiOauth":{"accessToken":"sk-ant-oat01-SECRET","x":)" +
           std::string(1'000'000, '['),
       "parse error"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    store_text(text);
    try {
      read_credentials();
      FAIL();
    } catch (const CredentialsError& e) {
      EXPECT_THAT(e.what(), HasSubstr(expected));
      EXPECT_THAT(e.what(), Not(HasSubstr("SECRET")));
      // A file that does not parse is named: the parser's own text says nothing of where.
      if (expected == "parse error") {
        EXPECT_THAT(e.what(), ::testing::StartsWith("Credentials file " + file().string() +
                                                    " is not valid JSON: "));
      }
    }
  }
  fs::remove(file());
  fs::create_directories(file());
  EXPECT_THROW(read_credentials(), CredentialsError);
}

TEST_F(Credentials, PerPollTokenFallsBackToStartupThenLastSeenThenNothing) {
  EXPECT_EQ(tokens.current("start-SECRET"), "start-SECRET");
  EXPECT_EQ(tokens.current(std::nullopt), "");
  EXPECT_THAT(logged(), ElementsAre("Token re-read failed (Credentials not found at " +
                                        file().string() + ") — reusing last known token",
                                    "Token re-read failed (Credentials not found at " +
                                        file().string() + ") — reusing last known token"));

  store_text(R"({"accessToken":"seen-SECRET"})");
  EXPECT_EQ(tokens.current("start-SECRET"), "seen-SECRET");
  EXPECT_THAT(logged(), IsEmpty());  // flat layout: no expiry, no refresh, first token silent

  store_text(R"({"accessToken":"sk-SECRET" oops)");
  EXPECT_EQ(tokens.current("start-SECRET"), "start-SECRET");  // the start-up token wins
  EXPECT_EQ(tokens.current(""), "seen-SECRET");
  auto lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("Token re-read failed ("));
  EXPECT_THAT(lines[0], ::testing::EndsWith(") — reusing last known token"));
  EXPECT_EQ(console.request_count(), 0u);
}

// The home folder comes from outside: a line break in it stays inside the one log line.
TEST_F(Credentials, AHomeFolderWithALineBreakForgesNoLogLine) {
  ScopedEnv odd_home("HOME", home.str() + "/a\n[00:00:00] Token loaded OK");
  EXPECT_EQ(tokens.current("start-SECRET"), "start-SECRET");
  EXPECT_THAT(logged(), ElementsAre("Token re-read failed (Credentials not found at " + home.str() +
                                    "/a\\x0a[00:00:00] Token loaded OK/.claude/.credentials.json) "
                                    "— reusing last known token"));
}

// The last token seen is the reader's own: a second poller has seen nothing yet.
TEST_F(Credentials, EachReaderFallsBackOnlyToTheTokenItSawItself) {
  store_text(R"({"accessToken":"seen-SECRET"})");
  EXPECT_EQ(tokens.current(std::nullopt), "seen-SECRET");
  store_text(R"({"accessToken":"sk-SECRET" oops)");
  TokenReader other;
  EXPECT_EQ(other.current(std::nullopt), "");
  EXPECT_EQ(tokens.current(std::nullopt), "seen-SECRET");
}

TEST_F(Credentials, ExpiryIsWarnedAboutInWholeSecondsCutTowardZero) {
  const std::pair<long long, std::string> cases[] = {
      {expires_in(600), ""},
      {expires_in(599.9), "OAuth token expires in 9m 59s"},
      {expires_in(301), "OAuth token expires in 5m 1s"},
      {expires_in(-0.5), "OAuth token expires in 0m 0s"},
      {expires_in(-59.5), "On-disk OAuth token expired 0m ago — run Claude Code to refresh it"},
      {expires_in(-61), "On-disk OAuth token expired 1m ago — run Claude Code to refresh it"},
      // Seconds where milliseconds belong read as long expired.
      {1'700'000'000, "On-disk OAuth token expired 28305000m ago — run Claude Code to refresh it"},
  };
  for (const auto& [expires_at, line] : cases) {
    SCOPED_TRACE(line);
    store(doc_of(nested(OLD_ACCESS, std::nullopt, expires_at)));  // no refresh token: no refresh
    EXPECT_EQ(tokens.current("start"), OLD_ACCESS);
    if (line.empty()) {
      EXPECT_THAT(logged(), IsEmpty());
    } else {
      EXPECT_THAT(logged(), ElementsAre(line));
    }
  }
  EXPECT_EQ(console.request_count(), 0u);
}

TEST_F(Credentials, ATokenRenewedOnDiskIsAnnouncedOnce) {
  store_text(R"({"accessToken":"first-SECRET"})");
  EXPECT_EQ(tokens.current("start"), "first-SECRET");
  EXPECT_THAT(logged(), IsEmpty());
  store_text(R"({"accessToken":"second-SECRET"})");
  EXPECT_EQ(tokens.current("start"), "second-SECRET");
  EXPECT_EQ(tokens.current("start"), "second-SECRET");
  EXPECT_THAT(logged(), ElementsAre("Picked up refreshed OAuth token from disk"));
}

TEST_F(Credentials, RefreshAtThreeHundredSecondsMergesIntoTheFileKeepingEverythingElse) {
  const std::string original =
      R"({"mcpOAuth":{"srv":{"token":"keep-SECRET"}},"claudeAiOauth":{"accessToken":")" +
      std::string(OLD_ACCESS) + R"(","refreshToken":")" + OLD_REFRESH + R"(","expiresAt":)" +
      std::to_string(expires_in(301)) +
      R"(,"scopes":["user:inference"],"subscriptionType":"max"},"note":"caf\u00e9 \u2014 ok"})";
  store_text(original);
  ::chmod(file().c_str(), 0640);
  answer_refresh(200, token_answer(NEW_ACCESS, NEW_REFRESH, 28800));

  // 301 whole seconds left: only a warning.
  EXPECT_EQ(tokens.current("start"), OLD_ACCESS);
  EXPECT_THAT(logged(), ElementsAre("OAuth token expires in 5m 1s"));
  EXPECT_EQ(console.request_count(), 0u);

  // One second later, 300 left: renewed, written back and picked up in the same poll.
  set_clock_for_testing([] { return NOW + 1; });
  EXPECT_EQ(tokens.current("start"), NEW_ACCESS);
  EXPECT_THAT(logged(), ElementsAre("OAuth token near expiry — refreshing via refresh_token",
                                    "OAuth token refreshed — valid for ~8h",
                                    "Picked up refreshed OAuth token from disk"));

  auto seen = console.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/v1/oauth/token");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("User-Agent"), "anthropic");
  EXPECT_EQ(seen[0].body, std::string(R"({"grant_type":"refresh_token","refresh_token":")") +
                              OLD_REFRESH +
                              R"(","client_id":"9d1c250a-e61b-44d9-88ed-5944d1962f5e"})");

  EXPECT_EQ(read_file(file()),
            std::string("{\n"
                        "  \"mcpOAuth\": {\n"
                        "    \"srv\": {\n"
                        "      \"token\": \"keep-SECRET\"\n"
                        "    }\n"
                        "  },\n"
                        "  \"claudeAiOauth\": {\n"
                        "    \"accessToken\": \"") +
                NEW_ACCESS + "\",\n    \"refreshToken\": \"" + NEW_REFRESH +
                "\",\n    \"expiresAt\": " + std::to_string(NOW_MS + 1000 + 28'800'000) +
                ",\n"
                "    \"scopes\": [\n"
                "      \"user:inference\"\n"
                "    ],\n"
                "    \"subscriptionType\": \"max\"\n"
                "  },\n"
                "  \"note\": \"caf\\u00e9 \\u2014 ok\"\n"
                "}");
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_THAT(temporaries(), IsEmpty());

  // The renewed token is far from expiry: the next poll is quiet and makes no request.
  EXPECT_EQ(tokens.current("start"), NEW_ACCESS);
  EXPECT_THAT(logged(), IsEmpty());
  EXPECT_EQ(console.request_count(), 1u);
}

TEST_F(Credentials, TheRefreshTokenOnDiskWinsAndAnAnswerWithoutOneKeepsTheOneSent) {
  ScopedEnv client("TOLVO_OAUTH_CLIENT_ID", "0b2a0c53-0000-4000-8000-000000000001");
  Json in_hand = nested(OLD_ACCESS, "hand-SECRET", expires_in(-10));
  in_hand["handOnly"] = 1;
  store(doc_of(nested(OLD_ACCESS, "disk-SECRET", expires_in(100))));
  answer_refresh(200, token_answer(NEW_ACCESS, std::nullopt, 7199));

  Json out = detail::_maybe_refresh_token(in_hand);

  auto seen = console.requests();
  ASSERT_EQ(seen.size(), 1u);
  Json body = Json::parse(seen[0].body);
  EXPECT_EQ(body["refresh_token"], "disk-SECRET");
  EXPECT_EQ(body["client_id"], "0b2a0c53-0000-4000-8000-000000000001");
  // The new record is the one in hand, renewed.
  EXPECT_EQ(out.dump(), std::string(R"({"accessToken":")") + NEW_ACCESS +
                            R"(","refreshToken":"disk-SECRET","expiresAt":)" +
                            std::to_string(NOW_MS + 7'199'000) + R"(,"handOnly":1})");
  EXPECT_EQ(read_credentials().dump(), std::string(R"({"accessToken":")") + NEW_ACCESS +
                                           R"(","refreshToken":"disk-SECRET","expiresAt":)" +
                                           std::to_string(NOW_MS + 7'199'000) + "}");
  EXPECT_THAT(logged(), ElementsAre("OAuth token near expiry — refreshing via refresh_token",
                                    "OAuth token refreshed — valid for ~1h"));
}

TEST_F(Credentials, AFreshTokenFoundOnDiskUnderTheLockMeansNoRequest) {
  Json stale = nested(OLD_ACCESS, OLD_REFRESH, expires_in(30));
  store(doc_of(nested(NEW_ACCESS, NEW_REFRESH, expires_in(3600))));
  answer_refresh(200, token_answer("unused-SECRET", std::nullopt, 60));
  EXPECT_EQ(detail::_maybe_refresh_token(stale)["accessToken"], NEW_ACCESS);
  EXPECT_EQ(console.request_count(), 0u);
  EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(Credentials, ConcurrentCallersSpendTheRefreshTokenOnce) {
  Json stale = nested(OLD_ACCESS, OLD_REFRESH, expires_in(30));
  store(doc_of(stale));
  answer_refresh(200, token_answer(NEW_ACCESS, NEW_REFRESH, 28800));
  Json a, b;
  std::thread t1([&] { a = detail::_maybe_refresh_token(stale); });
  std::thread t2([&] { b = detail::_maybe_refresh_token(stale); });
  t1.join();
  t2.join();
  EXPECT_EQ(console.request_count(), 1u);
  EXPECT_EQ(a["accessToken"], NEW_ACCESS);
  EXPECT_EQ(b["accessToken"], NEW_ACCESS);
  logged();
}

TEST_F(Credentials, FailedRefreshesKeepTheTokenInHandAndTheFile) {
  Json stale = nested(OLD_ACCESS, OLD_REFRESH, expires_in(-120));
  store(doc_of(stale));
  const std::string before = read_file(file());

  const std::vector<std::pair<CannedResponse, std::string>> cases = {
      {{401, {}, R"({"error":"invalid_grant"})"},
       "Token refresh rejected (HTTP 401) — keeping current token"},
      {{500, {}, ""}, "Token refresh rejected (HTTP 500) — keeping current token"},
      {{200, {}, "not json sk-ant-oat01-SECRET-x"}, "Token refresh parse failed: "},
      {{200, {}, R"({"access_token":"sk-ant-oat01-SECRET-y)"}, "Token refresh parse failed: "},
      {{200, {}, R"({"expires_in":3600})"}, "Token refresh parse failed: missing access_token"},
      {{200, {}, R"({"access_token":"a-SECRET"})"},
       "Token refresh parse failed: missing expires_in"},
      {{200, {}, R"({"access_token":"a-SECRET","expires_in":"soon"})"},
       "Token refresh parse failed: expires_in is not a number"},
      // Dead on arrival: stored, it would be refreshed again on every poll.
      {{200, {}, R"({"access_token":"a-SECRET","expires_in":0})"},
       "Token refresh answered an expired token (expires_in 0)"},
      {{200, {}, R"({"access_token":"a-SECRET","expires_in":-3600,"refresh_token":"r-SECRET"})"},
       "Token refresh answered an expired token (expires_in -3600)"},
      {{200, {}, R"({"access_token":"a-SECRET","expires_in":0.9})"},
       "Token refresh answered an expired token (expires_in 0)"},
      {{200, {}, R"(["a-SECRET"])"}, "Token refresh parse failed: "},
      {{200,
        {},
        R"({"access_token":"a-SECRET","expires_in":3600,"x":)" + std::string(1'000'000, '[') +
            std::string(1'000'000, ']') + "}"},
       "Token refresh parse failed: "},
      // Tokens no request header can carry: every poll would fail on them until they expire.
      {{200, {}, R"({"access_token":"a-SECRET\r\nX-Injected: 1","expires_in":3600})"},
       "Token refresh parse failed: access_token holds a character a header cannot carry"},
      {{200, {}, R"({"access_token":"a-SECRET\n","expires_in":3600})"},
       "Token refresh parse failed: access_token holds a character a header cannot carry"},
      {{200, {}, R"({"access_token":"a-SECRET\u0000b","expires_in":3600})"},
       "Token refresh parse failed: access_token holds a character a header cannot carry"},
      {{200, {}, R"({"access_token":"a-SECRET\tb","expires_in":3600})"},
       "Token refresh parse failed: access_token holds a character a header cannot carry"},
      {{200, {}, R"({"access_token":"a-SECRET b","expires_in":3600})"},
       "Token refresh parse failed: access_token holds a character a header cannot carry"},
      {{200, {}, R"({"access_token":"a-SECRET\u007f","expires_in":3600})"},
       "Token refresh parse failed: access_token holds a character a header cannot carry"},
      {{200, {}, R"({"access_token":"a-SECRET-caf\u00e9","expires_in":3600})"},
       "Token refresh parse failed: access_token holds a character a header cannot carry"},
  };
  for (const auto& [response, line] : cases) {
    SCOPED_TRACE(line);
    console.reply("POST", "/v1/oauth/token", response);
    EXPECT_EQ(tokens.current("start"), OLD_ACCESS);
    auto lines = logged();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "OAuth token near expiry — refreshing via refresh_token");
    EXPECT_THAT(lines[1], ::testing::StartsWith(line));
    EXPECT_THAT(lines[1], ::testing::EndsWith(" — keeping current token"));
    EXPECT_EQ(lines[2], "On-disk OAuth token expired 2m ago — run Claude Code to refresh it");
    EXPECT_EQ(read_file(file()), before);
  }

  std::string dead;
  {
    LoopbackHttpServer gone;
    dead = gone.url();
  }
  ScopedEnv to_dead("TOLVO_CONSOLE_URL", dead);
  EXPECT_EQ(detail::_maybe_refresh_token(stale), stale);
  auto lines = logged();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], ::testing::StartsWith("Token refresh request failed: "));
  EXPECT_THAT(lines[1], ::testing::EndsWith(" — keeping current token"));
  EXPECT_EQ(read_file(file()), before);
}

TEST_F(Credentials, MergeWriteAppendsMissingMembersAndLeavesAFlatFileFlat) {
  store_text(R"({"claudeAiOauth":{"accessToken":"a-SECRET","scopes":[]},"z":1})");
  Json renewed = nested(NEW_ACCESS, NEW_REFRESH, 42);
  ASSERT_TRUE(detail::_write_credentials(renewed));
  EXPECT_EQ(Json::parse(read_file(file())).dump(),
            std::string(R"({"claudeAiOauth":{"accessToken":")") + NEW_ACCESS +
                R"(","scopes":[],"refreshToken":")" + NEW_REFRESH + R"(","expiresAt":42},"z":1})");

  store_text(R"({"accessToken":"a-SECRET","other":{"k":"v"}})");
  ASSERT_TRUE(detail::_write_credentials(renewed));
  EXPECT_EQ(Json::parse(read_file(file())).dump(),
            std::string(R"({"accessToken":")") + NEW_ACCESS + R"(","other":{"k":"v"}})");
  EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(Credentials, AFileGoneBeforeTheWriteDropsTheRenewedTokens) {
  Json stale = nested(OLD_ACCESS, OLD_REFRESH, expires_in(10));
  store(doc_of(stale));
  // Claude Code's logout removes the file while the exchange is under way.
  console.on("POST", "/v1/oauth/token", [&](const testing::ReceivedRequest&) {
    fs::remove(file());
    return CannedResponse{200, {}, token_answer(NEW_ACCESS, NEW_REFRESH, 3600)};
  });
  EXPECT_EQ(detail::_maybe_refresh_token(stale), stale);
  EXPECT_THAT(logged(),
              ElementsAre("OAuth token near expiry — refreshing via refresh_token",
                          "Credentials write skipped (re-read failed: Credentials not found at " +
                              file().string() + ")"));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_THAT(temporaries(), IsEmpty());
}

TEST_F(Credentials, AFailedWriteRemovesTheTemporaryFileAndKeepsTheOld) {
  // Padding makes the document larger than the file-size limit set below, so the temporary
  // file is created and then cannot be written in full.
  Json doc = doc_of(nested(OLD_ACCESS, OLD_REFRESH, expires_in(10)));
  doc["padding"] = std::string(4096, 'p');
  store(doc);
  const std::string before = read_file(file());

  testing::FileSizeLimit full(1024);
  const bool written = detail::_write_credentials(nested(NEW_ACCESS, NEW_REFRESH, 42));
  const std::string console = full.lift();

  EXPECT_FALSE(written);
  auto lines = logged();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("Credentials write failed: "));
  EXPECT_THAT(console, HasSubstr("] Credentials write failed: "));
  EXPECT_THAT(temporaries(), IsEmpty());
  EXPECT_EQ(read_file(file()), before);
}

// Clears the seam of the file writes however a test ends.
struct ReplaceHook {
  explicit ReplaceHook(std::function<void(const std::string&)> hook) {
    set_before_replace_hook_for_testing(std::move(hook));
  }
  ~ReplaceHook() { set_before_replace_hook_for_testing({}); }
};

// Claude Code rewrites the file (a new login's members, an MCP server's tokens) between our read
// and our rename, without our lock: the renewed tokens are merged into its version, which keeps
// everything it wrote.
TEST_F(Credentials, ClaudeCodesWriteBeforeOurRenameIsMergedIntoNotOverwritten) {
  using namespace std::chrono_literals;
  Json stale = nested(OLD_ACCESS, OLD_REFRESH, expires_in(10));
  store(doc_of(stale));
  answer_refresh(200, token_answer(NEW_ACCESS, NEW_REFRESH, 3600));
  Json theirs = doc_of(stale);
  theirs["claudeAiOauth"]["subscriptionType"] = "max";
  theirs["mcpOAuth"] = {{"server", {{"accessToken", "mcp-token"}}}};
  int looks = 0;
  ReplaceHook hook([&](const std::string& target) {
    if (looks++ > 0) return;
    // A program of its own, saving the way such programs do: a new file renamed over the old.
    testing::ChildProcess writer(
        "/bin/sh",
        {"-c", "printf '%s' \"$1\" > \"$0.new\" && mv \"$0.new\" \"$0\"", target, theirs.dump(2)});
    ASSERT_EQ(writer.wait(30s), 0) << writer.err();
  });

  const Json renewed = detail::_maybe_refresh_token(stale);
  EXPECT_EQ(renewed["accessToken"], NEW_ACCESS);
  EXPECT_EQ(looks, 2);  // the first merge was refused, the second written
  Json expected = theirs;
  expected["claudeAiOauth"]["accessToken"] = NEW_ACCESS;
  expected["claudeAiOauth"]["refreshToken"] = NEW_REFRESH;
  expected["claudeAiOauth"]["expiresAt"] = NOW_MS + 3600 * 1000;
  EXPECT_EQ(Json::parse(read_file(file())), expected);
  EXPECT_THAT(temporaries(), IsEmpty());
  EXPECT_THAT(logged(), ElementsAre("OAuth token near expiry — refreshing via refresh_token",
                                    "OAuth token refreshed — valid for ~1h"));
}

// A file that changes under every try is left as the other program wrote it.
TEST_F(Credentials, AFileThatKeepsChangingIsNeverOverwritten) {
  store(doc_of(nested(OLD_ACCESS, OLD_REFRESH, 1)));
  int looks = 0;
  std::string last;
  ReplaceHook hook([&](const std::string& target) {
    Json doc = doc_of(nested(OLD_ACCESS, OLD_REFRESH, ++looks));
    last = doc.dump();
    write_file(target + ".theirs", last);
    fs::rename(target + ".theirs", target);
  });
  EXPECT_FALSE(detail::_write_credentials(nested(NEW_ACCESS, NEW_REFRESH, 42)));
  EXPECT_GT(looks, 1);
  EXPECT_EQ(read_file(file()), last);
  EXPECT_THAT(temporaries(), IsEmpty());
  EXPECT_THAT(logged(), ElementsAre(::testing::StartsWith(
                            "Credentials write skipped (the file changed under each of ")));
}

// Another process holds the credentials lock when the program is told to stop: the write gives
// up at once and leaves the file as it was, rather than waiting the lock out and then writing
// without it.
// The exchange may have spent the old refresh token: a stop ends the wait for the lock but keeps
// the renewed token, written over the version that was read and nothing newer.
TEST_F(Credentials, AStopEndsTheWaitForAHeldLockAndStillKeepsTheRenewedToken) {
  using namespace std::chrono_literals;
  store(doc_of(nested(OLD_ACCESS, OLD_REFRESH, 1)));
  const std::string before = read_file(file());
  testing::ChildProcess holder("/bin/sh",
                               {"-c", "exec 9>\"$0\" && flock -x 9 && echo held && exec sleep 600",
                                file().string() + ".tolvo-lock"});
  ASSERT_TRUE(holder.wait_for_output("held", 30s)) << holder.err();
  Event stop;
  watch_stop_event(&stop);
  auto writing = std::async(std::launch::async, [&] {
    return detail::_write_credentials(nested(NEW_ACCESS, NEW_REFRESH, 42));
  });
  std::this_thread::sleep_for(100ms);  // well into the wait (not needed for the outcome)
  stop.set();
  const bool written = writing.get();
  watch_stop_event(nullptr);
  EXPECT_TRUE(written);
  EXPECT_NE(read_file(file()), before);
  EXPECT_EQ(read_credentials()["accessToken"], NEW_ACCESS);
  EXPECT_EQ(read_credentials()["refreshToken"], NEW_REFRESH);
  EXPECT_THAT(temporaries(), IsEmpty());
  EXPECT_THAT(logged(), ElementsAre("Credentials file lock held elsewhere and the program is "
                                    "stopping — writing without it"));
}

// Claude Code (or a sync tool) rewriting the file without pause while the token is renewed:
// no merge lands, but the renewed tokens are used from then on, the spent refresh token is
// never sent again (with rotation the token server refuses it and may end the login), and the
// write lands at the first poll after the writer stops. Why the file lags is said once.
TEST_F(Credentials, ARenewalThatCannotBeWrittenIsUsedAndWrittenOnceTheWriterStops) {
  using namespace std::chrono_literals;
  Json stale_doc = doc_of(nested(OLD_ACCESS, OLD_REFRESH, expires_in(10)));
  stale_doc["mcpOAuth"] = {{"server", {{"accessToken", "mcp-SECRET"}}}};
  store(stale_doc);
  std::mutex sent_mutex;
  std::vector<std::string> sent;  // refresh tokens as the server received them
  console.on("POST", "/v1/oauth/token", [&](const testing::ReceivedRequest& r) {
    const std::string rt = Json::parse(r.body).value("refresh_token", "");
    std::lock_guard<std::mutex> lock(sent_mutex);
    sent.push_back(rt);
    // Refresh-token rotation: each refresh token works once.
    if (std::count(sent.begin(), sent.end(), rt) > 1)
      return CannedResponse{400, {}, R"({"error":"invalid_grant"})"};
    return CannedResponse{200, {}, token_answer(NEW_ACCESS, NEW_REFRESH, 28800)};
  });

  // A program of its own, rewriting the file as fast as it can, the way editors save.
  auto writer = std::make_unique<testing::ChildProcess>(
      "/bin/sh",
      std::vector<std::string>{
          "-c", "while :; do printf '%s' \"$1\" > \"$0.w\" && mv -f \"$0.w\" \"$0\"; done",
          file().string(), stale_doc.dump(2)});
  std::atomic<bool> writing{true};
  int refused = 0;
  // However fast the writer is, each merge looks at the file only after it has changed once
  // more, so every merge meets a newer file while the writer runs.
  ReplaceHook hook([&](const std::string& target) {
    if (!writing) return;
    struct stat before {};
    ::stat(target.c_str(), &before);
    for (int i = 0; i < 30000 && writing; ++i) {
      struct stat now_st {};
      if (::stat(target.c_str(), &now_st) == 0 &&
          (now_st.st_ino != before.st_ino || now_st.st_mtim.tv_nsec != before.st_mtim.tv_nsec))
        break;
      std::this_thread::sleep_for(1ms);
    }
    ++refused;
  });

  for (int poll = 0; poll < 3; ++poll) EXPECT_EQ(tokens.current("start"), NEW_ACCESS) << poll;
  EXPECT_GE(refused, 3 * 5);
  auto lines = logged();
  EXPECT_THAT(lines, ElementsAre("OAuth token near expiry — refreshing via refresh_token",
                                 "Credentials write skipped (the file changed under each of 5 "
                                 "tries) — using the renewed OAuth token; writing it again at "
                                 "the next poll"));

  writing = false;
  writer.reset();  // killed and reaped; a rename it had begun has landed by now
  EXPECT_EQ(tokens.current("start"), NEW_ACCESS);
  EXPECT_THAT(logged(), ElementsAre("Renewed OAuth token written to the credentials file"));
  Json expected = stale_doc;
  expected["claudeAiOauth"]["accessToken"] = NEW_ACCESS;
  expected["claudeAiOauth"]["refreshToken"] = NEW_REFRESH;
  expected["claudeAiOauth"]["expiresAt"] = NOW_MS + 28'800'000;
  EXPECT_EQ(Json::parse(read_file(file())), expected);
  EXPECT_THAT(temporaries(), IsEmpty());

  // Written: later polls read the renewed token from the file and say nothing.
  EXPECT_EQ(tokens.current("start"), NEW_ACCESS);
  EXPECT_THAT(logged(), IsEmpty());
  std::lock_guard<std::mutex> lock(sent_mutex);
  EXPECT_THAT(sent, ElementsAre(OLD_REFRESH));
}

// A renewal the file never took, then a new login by Claude Code: the login's tokens are
// used, and its own refresh token is the one sent when it nears expiry.
TEST_F(Credentials, ANewLoginOnDiskEndsARenewalNotYetWritten) {
  const Json stale_doc = doc_of(nested(OLD_ACCESS, OLD_REFRESH, expires_in(10)));
  store(stale_doc);
  std::vector<std::string> sent;
  console.on("POST", "/v1/oauth/token", [&](const testing::ReceivedRequest& r) {
    sent.push_back(Json::parse(r.body).value("refresh_token", ""));
    return CannedResponse{200, {}, token_answer(NEW_ACCESS, NEW_REFRESH, 28800)};
  });
  bool busy = true;
  {
    ReplaceHook hook([&](const std::string& target) {
      if (!busy) return;
      write_file(target + ".theirs", stale_doc.dump(1));
      fs::rename(target + ".theirs", target);
    });
    EXPECT_EQ(tokens.current("start"), NEW_ACCESS);
  }
  store(doc_of(nested("login-SECRET", "login-refresh-SECRET", expires_in(3600))));
  EXPECT_EQ(tokens.current("start"), "login-SECRET");
  set_clock_for_testing([] { return NOW + 3500; });
  EXPECT_EQ(tokens.current("start"), NEW_ACCESS);
  EXPECT_THAT(sent, ElementsAre(OLD_REFRESH, "login-refresh-SECRET"));
  EXPECT_EQ(read_credentials()["refreshToken"], NEW_REFRESH);
  logged();
}

using testing::finishes_without_a_writer;

TEST_F(Credentials, WhatIsNoRegularFileOrTooLargeIsAReadFailureThatNeverWaits) {
  const fs::path fifo = home.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string not_regular = "Cannot read " + file().string() + ": not a regular file";
  Json big = doc_of(nested(OLD_ACCESS, OLD_REFRESH, expires_in(3600)));
  big["padding"] = std::string(1 << 20, 'p');
  const std::string too_large =
      "Credentials file " + file().string() + " is larger than 1048576 bytes";
  const struct {
    const char* name;
    std::function<void()> place;
    std::string error;
  } cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, not_regular},
      {"a link to a FIFO", [&] { fs::create_symlink(fifo, file()); }, not_regular},
      {"a link to a device", [&] { fs::create_symlink("/dev/null", file()); }, not_regular},
      {"a file past the cap", [&] { store(big); }, too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(file().parent_path());
    fs::remove(file());
    c.place();
    std::string error, token;
    EXPECT_TRUE(finishes_without_a_writer(file(), [&] {
      try {
        read_credentials();
      } catch (const CredentialsError& e) {
        error = e.what();
      }
      token = tokens.current("start");
    }));
    EXPECT_EQ(error, c.error);
    // A poll takes the failure path: the token it started with is kept.
    EXPECT_EQ(token, "start");
    EXPECT_THAT(logged(),
                ElementsAre("Token re-read failed (" + c.error + ") — reusing last known token"));
  }
}

TEST_F(Credentials, ALinkedFileIsRenewedWhereTheLinkPointsAndStaysALink) {
  // Dotfile managers keep the real file elsewhere and link it in, sometimes through a second
  // link; the link may be absolute or relative to its own folder.
  const fs::path store_dir = home.path() / "dotfiles" / "claude";
  const fs::path real = store_dir / "credentials.json";
  const fs::path hop = home.path() / "dotfiles" / "current.json";
  answer_refresh(200, token_answer(NEW_ACCESS, NEW_REFRESH, 3600));
  const struct {
    const char* name;
    std::function<void()> link;
  } cases[] = {
      {"absolute", [&] { fs::create_symlink(real, file()); }},
      {"relative", [&] { fs::create_symlink("../dotfiles/claude/credentials.json", file()); }},
      {"two links",
       [&] {
         fs::create_symlink("claude/credentials.json", hop);
         fs::create_symlink(hop, file());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home.path() / "dotfiles");
    fs::remove_all(file().parent_path());
    fs::create_directories(store_dir);
    fs::create_directories(file().parent_path());
    Json doc = doc_of(nested(OLD_ACCESS, OLD_REFRESH, expires_in(10)));
    doc["keep"] = "me";
    write_file(real, doc.dump());
    ::chmod(real.c_str(), 0640);
    c.link();

    Json renewed = detail::_maybe_refresh_token(read_credentials());
    ASSERT_EQ(renewed["accessToken"], NEW_ACCESS) << ::testing::PrintToString(logged());
    EXPECT_TRUE(fs::is_symlink(file()));
    const Json stored = Json::parse(read_file(real));
    EXPECT_EQ(stored["claudeAiOauth"]["accessToken"], NEW_ACCESS);
    EXPECT_EQ(stored["claudeAiOauth"]["refreshToken"], NEW_REFRESH);
    EXPECT_EQ(stored["keep"], "me");
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // Nothing was left in either folder but the file and the lock beside the link.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(store_dir))
      names.push_back(e.path().filename().string());
    EXPECT_THAT(names, ElementsAre("credentials.json"));
    EXPECT_THAT(temporaries(), IsEmpty());
    logged();
  }
}

}  // namespace
}  // namespace tolvo
