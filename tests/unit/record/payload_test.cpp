#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "core/events.h"
#include "core/log.h"
#include "core/record_keys.h"
#include "core/utf8.h"
#include "gated_store.h"
#include "http_server.h"
#include "local_services.h"
#include "platform/credential_store.h"
#include "platform/http.h"
#include "platform/stop_signals.h"
#include "platform_base/clock.h"
#include "record/assembler.h"
#include "record/payload.h"
#include "record/record_internal.h"
#include "record/today.h"
#include "record/usage_fields.h"
#include "settings/config.h"
#include "sources/claude/credentials.h"
#include "temp_env.h"

namespace tolvo {
namespace {

using namespace detail;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LoopbackHttpServer;
using ::testing::Not;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

constexpr double NOW = 1'700'000'000.0;

std::vector<std::string> logged() {
  std::vector<std::string> out;
  for (auto& l : drain_log_queue(LOG_QUEUE_CAPACITY)) out.push_back(l.substr(11));
  return out;
}

std::vector<std::string> keys_of(const Json& record) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  return keys;
}

class BuildPayload : public ::testing::Test, protected testing::LocalServices {
 protected:
  void SetUp() override {
    set_clock_for_testing([this] { return clock_; });
    write_file(home.path() / ".claude" / ".credentials.json",
               R"({"accessToken":"sk-ant-oat01-from-file"})");
    usage(0.25, 0.5);
    logged();
  }
  void TearDown() override { set_clock_for_testing({}); }

  void usage(double session, double weekly) {
    const long long at = static_cast<long long>(clock_);
    api.reply("POST", "/v1/messages",
              {200,
               {{"anthropic-ratelimit-unified-5h-utilization", std::to_string(session)},
                {"anthropic-ratelimit-unified-5h-reset", std::to_string(at + 3600)},
                {"anthropic-ratelimit-unified-7d-utilization", std::to_string(weekly)},
                {"anthropic-ratelimit-unified-7d-reset", std::to_string(at + 86400)},
                {"anthropic-ratelimit-unified-5h-status", "allowed"}},
               "{}"});
  }
  void settings(const Json& values) {
    write_file(fs::path(config.str()) / "tolvo" / "config.json", values.dump());
  }
  Json build() { return Json::parse(assembler.build_payload().text); }

  double clock_ = NOW;
  // A fresh assembler: no change signature, baselines or cached figures yet.
  RecordAssembler assembler{std::optional<std::string>("start-token")};
};

TEST_F(BuildPayload, OpensWithTheProbeAndEndsWithSettingsChangeNameAndMood) {
  Json r = build();
  auto keys = keys_of(r);
  ASSERT_GE(keys.size(), 16u);
  EXPECT_THAT(std::vector<std::string>(keys.begin(), keys.begin() + 6),
              ElementsAre("s", "sr", "w", "wr", "st", "ok"));
  EXPECT_THAT(std::vector<std::string>(keys.end() - 10, keys.end()),
              ElementsAre("br", "apps", "tac", "tch", "ps", "pst", "chg", "nm", "md", "evts"));
  EXPECT_EQ(r["s"], 25);
  EXPECT_EQ(r["sr"], 60);
  EXPECT_EQ(r["w"], 50);
  EXPECT_EQ(r["wr"], 1440);
  EXPECT_EQ(r["st"], "allowed");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["br"], 100);
  EXPECT_EQ(r["apps"], "usage,today,github,ci,copilot");
  EXPECT_EQ(r["tac"], true);
  EXPECT_EQ(r["tch"], true);
  EXPECT_EQ(r["ps"], false);
  EXPECT_EQ(r["pst"], 300);
  EXPECT_EQ(r["chg"], true);
  EXPECT_EQ(r["nm"], "Tolvo Controller");
  EXPECT_TRUE(r["md"].is_string());
  EXPECT_TRUE(r["evts"].is_array());

  // The token is re-read from the file each poll; without the file the start-up token serves.
  auto seen = api.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer sk-ant-oat01-from-file");
  fs::remove(home.path() / ".claude" / ".credentials.json");
  build();
  seen = api.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].header("x-api-key"), "start-token");
}

TEST_F(BuildPayload, SettingsKeysFollowTheSavedSettings) {
  struct Case {
    const char* settings;
    const char* key;
    Json expected;
  } cases[] = {
      {R"({"brightness":5})", "br", 10},
      {R"({"brightness":150})", "br", 100},
      {R"({"brightness":55.9})", "br", 55},
      {R"({"brightness":100})", "br", 100},
      {R"({"poll_interval":30})", "pst", 300},
      {R"({"poll_interval":240})", "pst", 300},
      {R"({"poll_interval":241})", "pst", 301},
      {R"({"poll_interval":600})", "pst", 660},
      {R"({"poll_interval":2})", "pst", 300},  // the links' 5-second floor plays no part here
      {R"({"enabled_apps":["copilot","usage"]})", "apps", "usage,copilot"},
      {R"({"enabled_apps":["ci","ci","today","bogus"]})", "apps", "today,ci"},
      {R"({"enabled_apps":[]})", "apps", ""},
      {R"({"today_show_cost":false})", "tac", false},
      {R"({"today_show_cache":0})", "tch", false},
      {R"({"power_save":true})", "ps", true},
      {R"({"pending_name":"   ","device_name":"  Desk One "})", "nm", "Desk One"},
      {R"({"pending_name":" ","device_name":"  "})", "nm", "Tolvo Controller"},
      {R"({"pending_name":"","device_name":""})", "nm", "Tolvo Controller"},
      {R"({"pending_name":" Next Name ","device_name":"Desk One"})", "nm", "Next Name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.settings);
    settings(Json::parse(c.settings));
    EXPECT_EQ(build()[c.key], c.expected);
  }
}

TEST_F(BuildPayload, GitHubKeysSitBetweenProbeAndSettingsAndARiseFocusesTheDevice) {
  settings(Json::parse(R"({"github_token":"ghp_test","enabled_apps":["usage","github"]})"));
  github.reply("GET", "/search/issues", {200, {}, R"({"total_count":1,"items":[]})"});
  Json first = build();
  auto keys = keys_of(first);
  auto pos = [&](const std::string& k) {
    return std::find(keys.begin(), keys.end(), k) - keys.begin();
  };
  EXPECT_EQ(first["ge"], true);
  EXPECT_LT(pos("ok"), pos("ge"));
  EXPECT_LT(pos("ge"), pos("gi"));
  EXPECT_LT(pos("gp"), pos("br"));
  EXPECT_FALSE(first.contains("fc"));
  const std::size_t fetched = github.request_count();
  ASSERT_GT(fetched, 0u);
  logged();

  // A settings save expires the GitHub-side caches: the next record fetches the rise at once.
  github.reply("GET", "/search/issues", {200, {}, R"({"total_count":2,"items":[]})"});
  assembler.handle()->force_refresh();
  Json second = build();
  EXPECT_GT(github.request_count(), fetched);
  EXPECT_EQ(second["gi"], 2);
  EXPECT_EQ(second["fc"], "github");
  EXPECT_EQ(keys_of(second).back(), "fc");
  EXPECT_THAT(logged(), ::testing::Contains("Auto-focus → github"));
}

// The waits of Claude Code sessions head the strip; a record made only to show them asks no
// service, carries the last figures with their countdowns moved on and changes no flag.
TEST_F(BuildPayload, WhatWaitsHeadsTheStripAndARecordMadeForItAsksNoService) {
  using Sources = RecordAssembler::Sources;
  settings(Json::parse(R"({"github_token":"ghp_test","enabled_apps":["usage","github"]})"));
  github.reply("GET", "/search/issues", {200, {}, R"({"total_count":1,"items":[]})"});
  // Before any record has asked the sources, there is nothing to carry: this one asks.
  Json first = Json::parse(assembler.build_payload(Sources::LAST_READ).text);
  EXPECT_EQ(first["evts"], Json::array({"Claude weekly: 50% - resets in 1d 0h"}));
  const std::size_t probes = api.requests().size();
  const std::size_t github_requests = github.request_count();
  ASSERT_EQ(probes, 1u);
  ASSERT_GT(github_requests, 0u);

  const HookEvent perm{
      HookKind::PERMISSION, "a", "tolvo", "Claude needs your permission to use Bash", clock_, "e1"};
  ASSERT_TRUE(assembler.take_hook_events({perm}));
  clock_ += 180;
  github.reply("GET", "/search/issues", {200, {}, R"({"total_count":5,"items":[]})"});
  assembler.handle()->force_refresh();  // even expired caches are not asked
  PollRecord quick = assembler.build_payload(Sources::LAST_READ);
  const Json q = Json::parse(quick.text);
  EXPECT_EQ(q["evts"],
            Json::array({"Claude needs you — tolvo", "Claude weekly: 50% - resets in 23h 57m"}));
  EXPECT_EQ(q["sr"], 57);
  EXPECT_EQ(q["wr"], 1437);
  EXPECT_EQ(q["gi"], 1);
  EXPECT_EQ(q["chg"], false);
  EXPECT_EQ(api.requests().size(), probes);
  EXPECT_EQ(github.request_count(), github_requests);
  EXPECT_EQ(quick.waits, std::vector<HookEvent>{perm});
  ASSERT_TRUE(quick.fields);
  EXPECT_EQ(quick.fields->events->front(), "Claude needs you — tolvo");

  // Work in that session clears it; the next poll asks the sources again.
  ASSERT_TRUE(assembler.take_hook_events({{HookKind::WORK, "a", "tolvo", "", clock_, "e2"}}));
  PollRecord asked = assembler.build_payload();
  const Json a = Json::parse(asked.text);
  EXPECT_EQ(a["evts"][0], "Claude weekly: 50% - resets in 23h 57m");
  EXPECT_EQ(a["gi"], 5);
  EXPECT_TRUE(asked.waits.empty());
  EXPECT_EQ(api.requests().size(), probes + 1);

  // Unanswered, a wait is over after 30 minutes on the assembler's clock.
  const HookEvent done{HookKind::DONE, "b", "", "", clock_, "e3"};
  ASSERT_TRUE(assembler.take_hook_events({done}));
  EXPECT_EQ(Json::parse(assembler.build_payload(Sources::LAST_READ).text)["evts"][0],
            "Claude is done — b");
  clock_ += HOOK_WAIT_SECONDS - 1;
  EXPECT_FALSE(assembler.take_hook_events({}));
  clock_ += 1;
  EXPECT_TRUE(assembler.take_hook_events({}));
  PollRecord over = assembler.build_payload(Sources::LAST_READ);
  EXPECT_TRUE(over.waits.empty());
  EXPECT_EQ(Json::parse(over.text)["evts"][0], "Claude weekly: 50% - resets in 23h 27m");
}

TEST_F(BuildPayload, HandsOutTheNameTheRecordCarriesAndTheSettingsItRead) {
  settings(Json::parse(R"({"device_name":"Desk","pending_name":" Shelf ","poll_interval":90})"));
  PollRecord record = assembler.build_payload();
  EXPECT_EQ(record.name, "Shelf");
  EXPECT_EQ(Json::parse(record.text)["nm"], "Shelf");
  EXPECT_EQ(assembler.settings().poll_interval, 90);
}

// A credential store that counts its reads.
class CountingStore : public CredentialStore {
 public:
  std::string backend_name() const override { return "counting"; }
  void set(const std::string&, const std::string&, const std::string& secret) override {
    secret_ = secret;
  }
  std::optional<std::string> get(const std::string&, const std::string&) override {
    ++reads;
    return secret_;
  }
  bool remove(const std::string&, const std::string&) override { return true; }
  int reads = 0;
  std::optional<std::string> secret_;
};

// The token is read from the store on every poll: a token changed in the store is used from the
// next poll on, and an entry the user deleted (to revoke the daemon's access) stops the GitHub
// requests at the next poll, with no save and no restart.
TEST_F(BuildPayload, TheStoreIsReadOnEveryPollSoADeletedEntryStopsGitHubRequests) {
  auto store = std::make_shared<CountingStore>();
  set_credential_store_for_testing(store);
  struct RestoreStore {
    ~RestoreStore() { reset_credential_store_for_testing(); }
  } restore;
  store->secret_ = "ghp_first";
  settings(Json::parse(R"({"github_token":"keyring:tolvo-daemon:github_token",)"
                       R"("enabled_apps":["usage","github"]})"));
  github.reply("GET", "/search/issues", {200, {}, R"({"total_count":1,"items":[]})"});

  auto bearer = [&] { return github.requests().back().header("Authorization"); };
  EXPECT_EQ(build()["ge"], true);
  EXPECT_EQ(bearer(), "Bearer ghp_first");
  build();
  EXPECT_EQ(store->reads, 2);

  // Changed in the store by hand: the next poll's token, fetched anew since it is another token.
  store->secret_ = "ghp_second";
  EXPECT_EQ(build()["ge"], true);
  EXPECT_EQ(bearer(), "Bearer ghp_second");
  EXPECT_EQ(store->reads, 3);

  // Deleted: the next poll sends no request at all.
  store->secret_.reset();
  const std::size_t sent = github.request_count();
  EXPECT_EQ(build()["ge"], false);
  build();
  EXPECT_EQ(github.request_count(), sent);
  EXPECT_EQ(store->reads, 5);

  // Put back: used again at the next poll.
  store->secret_ = "ghp_third";
  EXPECT_EQ(build()["ge"], true);
  EXPECT_EQ(bearer(), "Bearer ghp_third");
}

// A locked keyring whose unlock prompt nobody answers: once the store's time is up the poll goes
// out without the GitHub token, and the first poll after the store has answered has it again.
TEST_F(BuildPayload, AStoreThatDoesNotAnswerLeavesOnlyThatPollWithoutTheToken) {
  using namespace std::chrono_literals;
  auto keyring = std::make_shared<testing::GatedStore>();
  keyring->put("tolvo-daemon", "github_token", "ghp_late");
  set_credential_store_for_testing(keyring, 1000ms);
  struct RestoreStore {
    testing::GatedStore& keyring;
    ~RestoreStore() {
      keyring.open();
      reset_credential_store_for_testing();
    }
  } restore{*keyring};
  settings(Json::parse(R"({"github_token":"keyring:tolvo-daemon:github_token",)"
                       R"("enabled_apps":["usage","github"]})"));
  github.reply("GET", "/search/issues", {200, {}, R"({"total_count":1,"items":[]})"});

  ::testing::internal::CaptureStdout();
  const Json first = build();
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              HasSubstr("[token_crypt] keyring read failed: no answer from the credential store"));
  EXPECT_EQ(first["ge"], false);
  EXPECT_THAT(github.requests(), IsEmpty());

  keyring->open();
  EXPECT_EQ(build()["ge"], true);
  ASSERT_FALSE(github.requests().empty());
  EXPECT_EQ(github.requests().back().header("Authorization"), "Bearer ghp_late");
}

TEST_F(BuildPayload, ASettingBeyondAnyWholeNumberTakesItsDefaultAndTheRecordGoesOut) {
  settings(Json::parse(R"({"brightness":1e300})"));
  EXPECT_EQ(build()["br"], 100);
  settings(Json::parse(R"({"brightness":-1e300,"power_save":true})"));
  Json record = build();
  EXPECT_EQ(record["br"], 100);
  EXPECT_EQ(record["ps"], true);
}

TEST_F(BuildPayload, ChangeFlagIgnoresCountdownsButNotUtilisation) {
  EXPECT_EQ(build()["chg"], true);  // the first record of the process
  clock_ += 120;                    // the countdowns move, nothing compared does
  Json second = build();
  EXPECT_EQ(second["sr"], 58);
  EXPECT_EQ(second["chg"], false);
  settings(Json::parse(R"({"brightness":20,"power_save":true})"));
  EXPECT_EQ(build()["chg"], false);  // settings keys are not compared
  usage(0.26, 0.5);
  EXPECT_EQ(build()["chg"], true);
  EXPECT_EQ(build()["chg"], false);
}

TEST_F(BuildPayload, AFailedProbeRequestEndsTheRecordAsAnApiErrorAndKeepsTheSignature) {
  EXPECT_EQ(build()["chg"], true);
  std::string dead;
  {
    LoopbackHttpServer gone;
    dead = gone.url();
  }
  {
    ScopedEnv to_dead("TOLVO_API_URL", dead);
    usage(0.9, 0.9);  // would be a change, were it read
    try {
      build();
      FAIL() << "a record was built";
    } catch (const HttpError& e) {  // how the links tell an API error
      EXPECT_THAT(e.what(), ::testing::StartsWith("HTTP request failed: "));
    }
  }
  usage(0.25, 0.5);
  EXPECT_EQ(build()["chg"], false);
}

// The probe as the loopback service answers it, and then the program's stop: as if Ctrl-C came
// while the poll went on to the logs.
class StopAfterTheProbe : public HttpClient {
 public:
  StopAfterTheProbe(HttpClient& real, Event& stop) : real_(real), stop_(stop) {}
  HttpResponse send(const HttpRequest& request) override {
    HttpResponse response = real_.send(request);
    stop_.set();
    return response;
  }

 private:
  HttpClient& real_;
  Event& stop_;
};

// The program's stop ends the scan of the logs, the first one of a week of many files too, on
// one thread and on a pool: the poll ends as stopped (no record, no "Today stats failed" line,
// no GitHub request), and once the stop is lifted the next poll counts the whole week.
TEST_F(BuildPayload, TheProgramsStopEndsTheScanOfTheLogsAndThePoll) {
  const fs::path projects = home.path() / ".claude" / "projects";
  long long tokens = 0;
  for (int f = 0; f < 40; ++f) {
    std::string text;
    for (int l = 0; l < 50; ++l) {
      text += R"({"type":"assistant","timestamp":"2023-11-14T22:13:10.000Z","sessionId":"s)" +
              std::to_string(f) + R"(","message":{"model":"claude-sonnet-4-5","usage":)" +
              R"({"input_tokens":)" + std::to_string(10 + l) + R"(,"output_tokens":1}}})" + "\n";
      tokens += 11 + l;
    }
    write_file(
        projects / ("-home-me-p" + std::to_string(f % 4)) / ("s" + std::to_string(f) + ".jsonl"),
        text);
  }
  settings(Json{{"github_token", ""}});
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(std::string(threads) + " threads");
    ScopedEnv scan_threads("TOLVO_SCAN_THREADS", threads);
    RecordAssembler fresh{std::optional<std::string>("start-token")};
    Event stop;
    watch_stop_event(&stop);
    StopAfterTheProbe client(http_client(), stop);
    set_http_client_for_testing(&client);
    EXPECT_THROW(fresh.build_payload(), LogScanStopped);
    set_http_client_for_testing(nullptr);
    watch_stop_event(nullptr);
    for (const std::string& line : logged())
      EXPECT_THAT(line, Not(HasSubstr("Today stats"))) << "a stop is no failure of the logs";
    EXPECT_EQ(github.request_count(), 0u);
    EXPECT_EQ(Json::parse(fresh.build_payload().text)["tk"], tokens);
  }
}

TEST_F(BuildPayload, OutsideTextsThatAreNeverShedKeepTheRecordWithinBudget) {
  const std::string emoji = "\xf0\x9f\x98\x80";  // U+1F600, 12 bytes once escaped
  std::string emojis;
  for (int i = 0; i < 2000; ++i) emojis += emoji;
  struct Case {
    const char* name;
    std::string editor;
    std::string device_name;
    std::string expected_editor;
  } cases[] = {
      {"plain", "Q" + std::string(10'000, 'z'), std::string(10'000, 'n'),
       "Q" + std::string(23, 'z')},
      {"beyond U+FFFF", emojis, emojis, emojis.substr(0, 12 * 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const long long at = static_cast<long long>(clock_);
    api.reply("POST", "/v1/messages",
              {200,
               {{"anthropic-ratelimit-unified-5h-utilization", "0.5"},
                {"anthropic-ratelimit-unified-5h-reset", std::to_string(at + 3600)},
                {"anthropic-ratelimit-unified-7d-utilization", "0.5"},
                {"anthropic-ratelimit-unified-7d-reset", std::to_string(at + 86400)},
                {"anthropic-ratelimit-unified-5h-status", std::string(10'000, 's')}},
               "{}"});
    github.reply("GET", "/user", {200, {}, R"({"login":"me"})"});
    github.reply(
        "GET", "/orgs/acme/members/me/copilot",
        {200,
         {},
         Json{{"last_activity_at", "2023-11-14T22:12:00Z"}, {"last_activity_editor", c.editor}}
             .dump()});
    settings(Json{
        {"github_token", "ghp_test"}, {"copilot_org", "acme"}, {"pending_name", c.device_name}});
    assembler.handle()->force_refresh();
    PollRecord record = assembler.build_payload();
    EXPECT_LE(record.text.size(), 1000u);
    const Json r = Json::parse(record.text);
    EXPECT_EQ(r["st"], std::string(24, 's'));
    EXPECT_EQ(r["cpe"], c.expected_editor);
    EXPECT_EQ(r["nm"], std::string(first_code_points(c.device_name, 24)));
    EXPECT_EQ(record.name.value_or(""), r["nm"].get<std::string>());
  }
}

// The keys of the table's rows in `group`, and the keys `record` sets, in wire order.
std::vector<std::string> keys_of_group(KeyGroup group) {
  std::vector<std::string> out;
  for (const RecordKey& row : RECORD_KEYS) {
    if (row.group == group) out.push_back(row.key);
  }
  return out;
}

TEST(KeyGroups, EachFieldFunctionFillsItsGroupOfTheTable) {
  // The probe's and the Today members are all set on every record that has them.
  EXPECT_EQ(keys_of(record_json(usage_fields(RateLimits{}))), keys_of_group(KeyGroup::USAGE));
  EXPECT_EQ(keys_of(record_json(today_fields(TodayFigures{}))), keys_of_group(KeyGroup::TODAY));
  // Without a GitHub token the GitHub-side functions ask nothing and set their flags (and the
  // counts) only.
  SourceCacheGroup group;
  SourceCaches caches(group);
  Json runs;
  const Settings none = settings_from_record(Json::object());
  EXPECT_THAT(keys_of(record_json(_github_fields(caches, none))), ElementsAre("ge", "gi", "gp"));
  EXPECT_THAT(keys_of(record_json(_ci_fields(caches, none, runs))), ElementsAre("cie"));
  EXPECT_THAT(keys_of(record_json(_copilot_fields(caches, none))), ElementsAre("cp"));
  for (const char* key : {"ge", "gi", "gp"}) {
    EXPECT_THAT(keys_of_group(KeyGroup::GITHUB), ::testing::Contains(key));
  }
  EXPECT_EQ(keys_of_group(KeyGroup::CI).front(), "cie");
  EXPECT_EQ(keys_of_group(KeyGroup::COPILOT).front(), "cp");
}

TEST(KeyGroups, TheTableKeepsTheGroupsInTheOrderAssemblyAddsThem) {
  for (std::size_t i = 1; i < RECORD_KEYS.size(); ++i) {
    EXPECT_LE(RECORD_KEYS[i - 1].group, RECORD_KEYS[i].group) << RECORD_KEYS[i].key;
  }
}

TEST(ChangeSignature, AbsentValuesDifferFromEveryPresentOne) {
  std::optional<ChangeSignature> last;
  const char* steps[][2] = {
      {R"({"s":1,"w":2,"tk":100,"c":0.5})", "true"},          // first record
      {R"({"s":1,"w":2,"tk":100,"c":0.5,"sr":9})", "false"},  // sr is not compared
      {R"({"s":1,"w":2})", "true"},                           // Today keys vanished
      {R"({"s":1,"w":2,"tk":0})", "true"},                    // zero is a value, not absence
      {R"({"s":1,"w":2,"tk":0})", "false"},
      {R"({"s":1,"w":2,"cps":"active","cis":"ok"})", "true"},
      {R"({"cis":"ok","cps":"active","w":2,"s":1})", "false"},  // order plays no part
      {R"({"s":1,"w":2,"cps":"idle","cis":"ok","md":"angry","evts":["x"]})", "true"},
      {R"({"s":1,"w":2,"cps":"idle","cis":"ok","cpw":"now","cpp":1.5,"ms":3})", "false"},
  };
  for (const auto& [fields, expected] : steps) {
    SCOPED_TRACE(fields);
    EXPECT_EQ(_changed_since_last(last, record_from_json(Json::parse(fields))),
              std::string(expected) == "true");
  }
}

// A record whose text is exactly `length` characters, grown through the "nm" member.
Record sized(const Json& fields, std::size_t length) {
  Record r = record_from_json(fields);
  r.device_name = "";
  const std::size_t base = encode_record(r).size();
  if (length < base) throw std::invalid_argument("record already longer");
  r.device_name = std::string(length - base, 'n');
  return r;
}

std::vector<std::string> keys_of(const Record& record) {
  return keys_of(record_json(record));
}

class FitPayload : public ::testing::Test {
 protected:
  void SetUp() override { logged(); }
};

TEST_F(FitPayload, ARecordWithinBudgetIsSentUnchangedAndSilently) {
  Record r = sized(Json::parse(R"({"s":1,"cpm":"GPT-4o","evts":["a","b"]})"), 1000);
  const std::string before = encode_record(r);
  EXPECT_EQ(_fit_payload(r), before);
  EXPECT_EQ(before.size(), 1000u);
  EXPECT_TRUE(r.credits_top_model);
  EXPECT_THAT(logged(), IsEmpty());
}

TEST_F(FitPayload, OneCharacterOverShedsTheModelFirst) {
  Record r = sized(Json::parse(R"({"s":1,"cpm":"GPT-4o","evts":["a","b"]})"), 1001);
  const std::string text = _fit_payload(r);
  EXPECT_EQ(text.size(), 986u);
  EXPECT_FALSE(r.credits_top_model);
  EXPECT_EQ(r.events->size(), 2u);
  EXPECT_THAT(logged(), ElementsAre("payload trimmed to 986B for BLE (dropped: cpm)"));

  Record ten_over = sized(Json::parse(R"({"s":1,"cpm":"GPT-4o"})"), 1010);
  EXPECT_EQ(_fit_payload(ten_over).size(), 995u);
  EXPECT_THAT(logged(), ElementsAre("payload trimmed to 995B for BLE (dropped: cpm)"));
}

TEST_F(FitPayload, StepsRunInOrderUntilTheTextFits) {
  // No cpm: its step still runs and is listed; cutting the strip to one entry then suffices.
  Record r = sized(Json::parse(R"({"s":1,"evts":["first","second entry"]})"), 1005);
  std::string text = _fit_payload(r);
  EXPECT_EQ(text.size(), 990u);
  EXPECT_EQ(r.events, std::vector<std::string>{"first"});
  EXPECT_THAT(logged(), ElementsAre("payload trimmed to 990B for BLE (dropped: cpm, evts:1)"));

  // Removing ciw brings it under: cib, cir, cpw, pj and the one-entry strip stay.
  Record more = sized(Json::parse(R"({"s":1,"pj":"tolvo","cib":"main","cir":"repo",)"
                                  R"("ciw":"a-rather-long-workflow-name","cpw":"5 min ago",)"
                                  R"("cpm":"GPT-4o","evts":["one","two"]})"),
                      1040);
  text = _fit_payload(more);
  EXPECT_LE(text.size(), 1000u);
  EXPECT_THAT(keys_of(more),
              ElementsAre("s", "pj", "cir", "cib", "cpw", "nm", "evts"));  // wire order
  EXPECT_THAT(logged(), ElementsAre("payload trimmed to " + std::to_string(text.size()) +
                                    "B for BLE (dropped: cpm, evts:1, ciw)"));
}

TEST_F(FitPayload, StillTooLongAfterEveryStepIsSentOverBudget) {
  Record r = sized(Json::parse(R"({"s":1,"pj":"p","cib":"b","cir":"r","ciw":"w","cpw":"now",)"
                               R"("cpm":"m","evts":["one","two"],"md":"happy"})"),
                   1500);
  const std::string text = _fit_payload(r);
  EXPECT_GT(text.size(), 1000u);
  EXPECT_EQ(text, encode_record(r));
  EXPECT_THAT(keys_of(r), ElementsAre("s", "nm", "md"));
  EXPECT_THAT(logged(),
              ElementsAre("payload trimmed to " + std::to_string(text.size()) +
                          "B for BLE (dropped: cpm, evts:1, ciw, evts, cib, cir, cpw, pj)"));
}

// A record with every key the table has, each text as long as its key allows, and the longest
// lines the mood and event rule writes: six of them with a head line.
Record full_record() {
  const std::string st(24, 's'), pj(24, 'p'), cir(27, 'r'), cib(23, 'b'), ciw(27, 'w');
  Record r = record_from_json(Json{{"s", 100},
                                   {"sr", 1439},
                                   {"w", 100},
                                   {"wr", 10079},
                                   {"st", st},
                                   {"ok", true},
                                   {"c", 12345.678},
                                   {"cw", 99999.99},
                                   {"mo", 100},
                                   {"ms", 100},
                                   {"mh", 100},
                                   {"mf", 100},
                                   {"mow", 100},
                                   {"msw", 100},
                                   {"mhw", 100},
                                   {"mfw", 100},
                                   {"ch", 100},
                                   {"tk", 9999999999},
                                   {"se", 999},
                                   {"pj", pj},
                                   {"ge", true},
                                   {"gi", 9999},
                                   {"gp", 9999},
                                   {"cie", true},
                                   {"cis", "wait"},
                                   {"cir", cir},
                                   {"cib", cib},
                                   {"ciw", ciw},
                                   {"cif", 99},
                                   {"ciq", 99},
                                   {"cp", true},
                                   {"cps", "inactive"},
                                   {"cpw", "59 min ago"},
                                   {"cpe", std::string(24, 'e')},
                                   {"cpr", true},
                                   {"cpp", 100.0},
                                   {"cpu", 99999},
                                   {"cpa", 99999},
                                   {"cpsu", "enterprise"},
                                   {"cpm", std::string(24, 'm')},
                                   {"br", 100},
                                   {"apps", "usage,today,github,ci,copilot"},
                                   {"tac", true},
                                   {"tch", true},
                                   {"ps", true},
                                   {"pst", 99999},
                                   {"chg", true},
                                   {"nm", std::string(24, 'n')},
                                   {"md", "surprised"},
                                   {"fc", "github"}});
  r.events = {"Claude weekly: 100% - resets in 6d 23h", "Claude session: 100% - resets in 23h 59m",
              "Copilot AI credits: 99999/99999 (100%)", "New PR - awaiting review (total 9999)",
              "New issue - assigned to you (total 9999)"};
  return r;
}

TEST_F(FitPayload, TheHeadLineOfWhatWaitsIsTheStripEntryThatOutlastsTheBudget) {
  const std::string emoji = "\xf0\x9f\x98\x80";  // 12 bytes once escaped
  std::string emojis, accented;
  for (int i = 0; i < 16; ++i) emojis += emoji;
  for (int i = 0; i < 32; ++i) accented += "\xc3\xa9";
  const struct {
    const char* what;
    std::string project;
    std::string session;
    std::string line;
  } cases[] = {
      {"64 plain bytes", std::string(64, 'x'), "s1", "Claude needs you — " + std::string(24, 'x')},
      {"32 accented letters", accented, "s1", "Claude needs you — " + accented.substr(0, 48)},
      {"16 characters beyond U+FFFF", emojis, "s1",
       "Claude needs you — " + emojis.substr(0, 12 * 4)},
      {"no project, a long session id", "", std::string(128, 'i'),
       "Claude needs you — " + std::string(8, 'i')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const HookEvent wait{HookKind::PERMISSION,
                         c.session,
                         c.project,
                         "Claude needs your permission to use Bash",
                         NOW,
                         "e1"};
    Record r = full_record();
    r.events = _strip_with_waits(*r.events, {wait});
    ASSERT_EQ(r.events->size(), 6u);
    ASSERT_GT(encode_record(r).size(), 1000u);
    const std::string text = _fit_payload(r);
    EXPECT_LE(text.size(), 1000u);
    const Json sent = Json::parse(text);
    ASSERT_TRUE(sent.contains("evts")) << text;
    EXPECT_EQ(sent["evts"][0], c.line);
    EXPECT_EQ(sent["cpw"], "59 min ago");  // nothing shed beyond the steps it takes
    logged();
  }
}

TEST(StripWithWaits, TheHeadLineComesFirstAndTheRulesLinesFollowWithinSix) {
  const HookEvent perm{HookKind::PERMISSION, "a", "tolvo", "", NOW, "e1"};
  const HookEvent done{HookKind::DONE, "b", "web", "", NOW + 1, "e2"};
  const std::vector<std::string> five = {"1", "2", "3", "4", "5"};
  const struct {
    std::vector<std::string> strip;
    std::vector<HookEvent> pending;
    std::vector<std::string> expected;
  } cases[] = {
      {{"All clear"}, {}, {"All clear"}},
      {{"All clear"}, {perm}, {"Claude needs you — tolvo"}},
      {{"All clear"}, {done}, {"Claude is done — web"}},
      {{"Claude weekly: 50%"},
       {done, perm},
       {"Claude needs you — 2 sessions", "Claude weekly: 50%"}},
      {five, {perm}, {"Claude needs you — tolvo", "1", "2", "3", "4", "5"}},
      {{"1", "2", "3", "4", "5", "6"},
       {perm},
       {"Claude needs you — tolvo", "1", "2", "3", "4", "5"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_strip_with_waits(c.strip, c.pending), c.expected);
  }
}

}  // namespace
}  // namespace tolvo
