/*
 * Polls _copilot_fields with answers routed on a testing::GitHubServer and a clock the tests move,
 * then checks the encoded record, the requests asked and the lines logged. The fixture's caches
 * live for one test, so reuse, expiry and forced refresh show up as requests that are or are not
 * made. Within a poll the order is login, seat, credit summary, model report, and the request
 * lists pin that order. asked() and logged() also empty what they return, so an expectation covers
 * just what happened since the previous drain; a bare asked() throws earlier requests away.
 */
#include "record/record_internal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "copilot_console.h"
#include "core/log.h"
#include "core/record.h"
#include "core/source_cache.h"
#include "github_server.h"
#include "platform_base/clock.h"
#include "temp_env.h"

namespace tolvo {
namespace {

using detail::_copilot_fields;

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string TOKEN = "ghp_fields_token";
const std::string USER_OK = R"({"login":"octocat"})";
// Holds the login from USER_OK and the organisation the tests pass to cfg(); the three must agree,
// or the seat request misses its route.
const std::string SEAT_PATH = "/orgs/acme/members/octocat/copilot";
const std::string ORG_BILLING = "/organizations/acme/settings/billing";
const std::string ENT_BILLING = "/enterprises/big-co/settings/billing";

// Two minutes after the 11:58 activity in the default seat answer, hence "2 min ago" in the
// records. It also falls in the month that summary_with_included names.
constexpr double T0 = 1773144000.0;  // 2026-03-10T12:00:00Z

std::string fixture(const std::string& name) {
  return testing::read_file(std::string(TOLVO_TEST_DATA_DIR "/copilot/") + name);
}

// A summary with a single credit item whose gross and discount quantities are equal, so that
// `included` comes back as the used credits: 126 gives "cpu":126 and, of the default pool of 3000,
// "cpp":4.2.
std::string summary_with_included(double included) {
  Json items = Json::array({{{"product", "Copilot"},
                             {"sku", "Copilot AI Credits"},
                             {"unitType", "credits"},
                             {"grossQuantity", included},
                             {"discountQuantity", included}}});
  return Json{{"timePeriod", {{"year", 2026}, {"month", 3}}}, {"usageItems", items}}.dump();
}

class CopilotFieldsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Reads `t` at every call, so a test moves time just by assigning to it.
    set_clock_for_testing([this] { return t; });
    // The log queue outlives a test: lines left by an earlier one would otherwise turn up in
    // logged().
    drain_log_queue(LOG_QUEUE_CAPACITY);
    gh.route("/user", {200, USER_OK});
    gh.route(
        SEAT_PATH,
        {200, R"({"last_activity_at":"2026-03-10T11:58:00Z",)"
              R"("last_activity_editor":"vscode/1.85.0/copilot/1.140.0","plan_type":"business"})"});
    gh.route(ORG_BILLING + "/usage/summary", {200, fixture("usage_summary.json")});
    gh.route(ORG_BILLING + "/premium_request/usage", {200, fixture("premium_request_usage.json")});
  }
  // The clock lambda holds `this`, and the fixture is destroyed after TearDown.
  void TearDown() override { set_clock_for_testing(nullptr); }

  // `allowance` is Json rather than a number so that tests can pass null, strings and arrays; the
  // default 0 selects the pool of 3000. With an enterprise named, the credits are read from its
  // billing instead of the organisation's.
  Json cfg(const std::string& org, const std::string& enterprise = "", Json allowance = 0) {
    return Json{{"github_token", TOKEN},
                {"copilot_org", org},
                {"copilot_enterprise", enterprise},
                {"copilot_allowance", allowance}};
  }

  // Settings go through settings_from_record, so odd stored values are normalised before the
  // fields see them. The result is text, which makes key order part of each comparison.
  std::string poll(const Json& settings) {
    return encode_record(_copilot_fields(caches, settings_from_record(settings)));
  }

  // Requests since the last call.
  std::vector<std::string> asked() {
    auto paths = gh.paths();
    gh.clear_requests();
    return paths;
  }

  std::vector<std::string> logged() {
    // The first 11 characters of a line are cut off to leave the message alone; substr would throw
    // on a shorter line.
    std::vector<std::string> out;
    for (auto& l : drain_log_queue(LOG_QUEUE_CAPACITY)) out.push_back(l.substr(11));
    return out;
  }

  testing::GitHubServer gh;
  double t = T0;
  // Must stay above `caches`, which is built from it: members are initialised in declaration
  // order.
  SourceCacheGroup group;
  SourceCaches caches{group};  // fresh for every test, as at process start
};

TEST_F(CopilotFieldsTest, SeatAndCreditKeysInWireOrder) {
  EXPECT_EQ(poll(cfg("acme")),
            R"({"cp":true,"cps":"active","cpw":"2 min ago","cpe":"VS Code","cpr":true,)"
            R"("cpp":4.2,"cpu":126,"cpa":3000,"cpsu":"org","cpm":"Claude Sonnet 4.5"})");
  EXPECT_THAT(asked(), ElementsAre("/user", SEAT_PATH, ORG_BILLING + "/usage/summary",
                                   ORG_BILLING + "/premium_request/usage"));
  EXPECT_THAT(logged(), IsEmpty());
}

// An empty or null token, or neither organisation nor enterprise, each suffice to turn the record
// off. The one check at the end covers all four polls.
TEST_F(CopilotFieldsTest, NothingConfiguredAsksNothing) {
  Json no_token = cfg("acme", "big-co", 500);
  no_token["github_token"] = "";
  EXPECT_EQ(poll(no_token), R"({"cp":false})");
  no_token["github_token"] = nullptr;
  EXPECT_EQ(poll(no_token), R"({"cp":false})");
  EXPECT_EQ(poll(cfg("")), R"({"cp":false})");
  EXPECT_EQ(poll(Json{{"github_token", TOKEN}}), R"({"cp":false})");
  EXPECT_THAT(asked(), IsEmpty());
}

// A failed seat read drops the cps, cpw and cpe keys altogether instead of sending them empty.
TEST_F(CopilotFieldsTest, SeatFailureLeavesTheCreditKeys) {
  gh.route(SEAT_PATH, {401, R"({"message":"Bad credentials"})"});
  const std::string credits_only =
      R"({"cp":true,"cpr":true,"cpp":4.2,"cpu":126,"cpa":3000,"cpsu":"org",)"
      R"("cpm":"Claude Sonnet 4.5"})";
  EXPECT_EQ(poll(cfg("acme")), credits_only);
  EXPECT_THAT(logged(), ElementsAre("Copilot seat fetch failed: token rejected (401)"));
  asked();

  // A failed seat read is not kept: the next poll asks again, the credits come from cache.
  t += 10;
  EXPECT_EQ(poll(cfg("acme")), credits_only);
  EXPECT_THAT(asked(), ElementsAre("/user", SEAT_PATH));
  EXPECT_THAT(logged(), ElementsAre("Copilot seat fetch failed: token rejected (401)"));

  // The login lookup's own failure reads differently.
  gh.route("/user", {401, R"({"message":"Bad credentials"})"});
  t += 10;
  poll(cfg("acme"));
  EXPECT_THAT(logged(), ElementsAre("Copilot seat fetch failed: /user http 401"));
}

TEST_F(CopilotFieldsTest, SeatIsReusedForSixtySecondsPerTokenAndOrganisation) {
  // Unlike the 401 above, a 404 counts as an answer: it reads as "off" and is kept like a good
  // seat.
  gh.route(SEAT_PATH, {404, R"({"message":"Not Found"})"});
  EXPECT_THAT(poll(cfg("acme")), ::testing::StartsWith(R"({"cp":true,"cps":"off","cpw":"\u2014")"));
  EXPECT_THAT(asked(), ElementsAre("/user", SEAT_PATH, ORG_BILLING + "/usage/summary",
                                   ORG_BILLING + "/premium_request/usage"));

  // The bound is exclusive: at an age of 59.5 s the seat is reused, at exactly 60 s it is read
  // again.
  t = T0 + 59.5;
  poll(cfg("acme"));
  EXPECT_THAT(asked(), IsEmpty());

  t = T0 + 60;
  gh.route(SEAT_PATH, {200, R"({"last_activity_at":"2026-03-10T11:00:00Z"})"});
  // 11:00 seen from 12:01 is 61 minutes, shown as "1 hour ago"; the answer names no editor, so cpe
  // is empty.
  EXPECT_THAT(poll(cfg("acme")), HasSubstr(R"("cps":"inactive","cpw":"1 hour ago","cpe":"")"));
  EXPECT_THAT(asked(), ElementsAre("/user", SEAT_PATH));  // credits still fresh

  // Another organisation or token is another key; a settings save expires the cache.
  t += 1;
  gh.route("/orgs/other/members/octocat/copilot", {404, "{}"});
  // The enterprise summary has no route in this test, and no model report is asked after it.
  Json other_org = cfg("other", "big-co");
  poll(other_org);
  EXPECT_THAT(asked(), ElementsAre("/user", "/orgs/other/members/octocat/copilot",
                                   ENT_BILLING + "/usage/summary"));
  Json other_token = cfg("acme");
  other_token["github_token"] = "ghp_another";
  poll(other_token);
  EXPECT_THAT(asked(), ElementsAre("/user", SEAT_PATH, ORG_BILLING + "/usage/summary",
                                   ORG_BILLING + "/premium_request/usage"));
  group.force_refresh();
  poll(other_token);
  EXPECT_THAT(asked(), ElementsAre("/user", SEAT_PATH, ORG_BILLING + "/usage/summary",
                                   ORG_BILLING + "/premium_request/usage"));
}

TEST_F(CopilotFieldsTest, ForbiddenSummaryIsCachedForFiveMinutesWithOneConsoleLine) {
  gh.route(ORG_BILLING + "/usage/summary", {403, R"({"message":"Must be an organization owner"})"});
  const std::string seat_only = R"({"cp":true,"cps":"active","cpw":"2 min ago","cpe":"VS Code"})";
  std::string record;
  EXPECT_THAT(testing::console_lines([&] { record = poll(cfg("acme")); }),
              ElementsAre("[copilot_stats] AI usage 403: Must be an organization owner"));
  EXPECT_EQ(record, seat_only);
  EXPECT_THAT(asked(), ElementsAre("/user", SEAT_PATH, ORG_BILLING + "/usage/summary"));

  // These polls lie more than 60 s apart, so the seat is read each time while the refusal is still
  // served from cache.
  for (double later : {61.0, 180.0, 299.9}) {
    t = T0 + later;
    EXPECT_THAT(testing::console_lines([&] { poll(cfg("acme")); }), IsEmpty());
    EXPECT_THAT(asked(), ElementsAre("/user", SEAT_PATH)) << later;
  }

  // The refusal expires at exactly 300 s. The seat was read 0.1 s earlier and is reused, which
  // leaves the summary as the only request.
  t = T0 + 300;
  EXPECT_THAT(testing::console_lines([&] { poll(cfg("acme")); }), ElementsAre(HasSubstr("403")));
  EXPECT_THAT(asked(), ElementsAre(ORG_BILLING + "/usage/summary"));

  // The console lines stay out of the daemon log.
  for (const auto& line : logged()) EXPECT_THAT(line, ::testing::Not(HasSubstr("copilot_stats")));

  // A settings save, or a changed pool, reads again at once.
  t += 1;
  group.force_refresh();
  gh.route(ORG_BILLING + "/usage/summary", {200, fixture("usage_summary.json")});
  EXPECT_THAT(poll(cfg("acme")), HasSubstr(R"("cpr":true,"cpp":4.2,"cpu":126,"cpa":3000)"));
  asked();
  // 126 of 1260 is 10.0 percent. The seat is one second old and not asked again, so the changed
  // pool alone causes the new credit read.
  t += 1;
  EXPECT_THAT(poll(cfg("acme", "", 1260)), HasSubstr(R"("cpp":10.0,"cpu":126,"cpa":1260)"));
  EXPECT_THAT(asked(),
              ElementsAre(ORG_BILLING + "/usage/summary", ORG_BILLING + "/premium_request/usage"));
}

TEST_F(CopilotFieldsTest, EnterpriseCreditsBesideOrganisationSeat) {
  gh.route(ENT_BILLING + "/usage/summary", {200, fixture("usage_summary.json")});
  gh.route(ENT_BILLING + "/premium_request/usage", {200, fixture("premium_request_usage.json")});

  // Without an organisation there is no seat to look up, so even /user is not asked.
  EXPECT_EQ(poll(cfg("", "big-co")),
            R"({"cp":true,"cpr":true,"cpp":4.2,"cpu":126,"cpa":3000,"cpsu":"enterprise",)"
            R"("cpm":"Claude Sonnet 4.5"})");
  EXPECT_THAT(asked(),
              ElementsAre(ENT_BILLING + "/usage/summary", ENT_BILLING + "/premium_request/usage"));

  group.force_refresh();
  EXPECT_THAT(
      poll(cfg("acme", "big-co")),
      ::testing::StartsWith(R"({"cp":true,"cps":"active","cpw":"2 min ago","cpe":"VS Code",)"
                            R"("cpr":true)"));
  EXPECT_THAT(asked(), ElementsAre("/user", SEAT_PATH, ENT_BILLING + "/usage/summary",
                                   ENT_BILLING + "/premium_request/usage"));
}

// The model report is optional: its 404 prints nothing and leaves the credit keys whole, with cpm
// present but empty.
TEST_F(CopilotFieldsTest, MissingModelReportLeavesTheModelEmpty) {
  gh.route(ORG_BILLING + "/premium_request/usage", {404, R"({"message":"Not Found"})"});
  std::string record;
  EXPECT_THAT(testing::console_lines([&] { record = poll(cfg("acme")); }), IsEmpty());
  EXPECT_THAT(record, ::testing::EndsWith(
                          R"("cpr":true,"cpp":4.2,"cpu":126,"cpa":3000,"cpsu":"org","cpm":""})"));
}

// The percentage comes from the unrounded credits: 127.5 of 3000 is 4.25, which gives 4.2, whereas
// the rounded 128 would give 4.3. Likewise 7.5 gives 0.25 and so 0.2, though cpu shows 8.
TEST_F(CopilotFieldsTest, UsedCreditsRoundHalfToEven) {
  const struct {
    double included;
    const char* keys;
  } cases[] = {
      {126.0, R"("cpp":4.2,"cpu":126,)"}, {126.5, R"("cpp":4.2,"cpu":126,)"},
      {127.5, R"("cpp":4.2,"cpu":128,)"},  // 4.25 exactly: the even neighbour
      {7.5, R"("cpp":0.2,"cpu":8,)"},     {3000.0, R"("cpp":100.0,"cpu":3000,)"},
  };
  for (const auto& c : cases) {
    // The clock stands still in this loop, so without the refresh the first summary would be
    // served again.
    group.force_refresh();
    gh.route(ORG_BILLING + "/usage/summary", {200, summary_with_included(c.included)});
    EXPECT_THAT(poll(cfg("acme")), HasSubstr(c.keys)) << c.included;
  }
}

// Zero, negative and empty values mean the default pool; a positive fraction is cut, not rounded,
// so 1260.9 becomes 1260.
TEST_F(CopilotFieldsTest, AllowanceSetting) {
  const std::pair<Json, const char*> cases[] = {
      {Json(), R"("cpa":3000)"},
      {0, R"("cpa":3000)"},
      {"", R"("cpa":3000)"},
      {-5, R"("cpa":3000)"},
      {1260.9, R"("cpa":1260)"},
      {5000, R"("cpa":5000)"},
      // A stored value that is no number is the default pool, as the settings read it.
      {" 5000 ", R"("cpa":3000)"},
      {"lots", R"("cpa":3000)"},
      {Json::array({1}), R"("cpa":3000)"},
  };
  for (const auto& [allowance, cpa] : cases) {
    group.force_refresh();
    EXPECT_THAT(poll(cfg("acme", "", allowance)), HasSubstr(cpa)) << allowance;
  }
}

// The parse error leaves _copilot_fields as an exception, unlike a 403, which only drops the
// credit keys. The seat read before the throw is kept, so one second later just the two billing
// paths are asked.
TEST_F(CopilotFieldsTest, ASummaryThatIsNotJsonFailsTheRecordAndIsNotCached) {
  gh.route(ORG_BILLING + "/usage/summary", {200, "<html>unicorn</html>"});
  EXPECT_THROW(_copilot_fields(caches, settings_from_record(cfg("acme"))), Json::parse_error);
  asked();
  t += 1;
  gh.route(ORG_BILLING + "/usage/summary", {200, fixture("usage_summary.json")});
  EXPECT_THAT(poll(cfg("acme")), HasSubstr(R"("cpr":true)"));
  EXPECT_THAT(asked(),
              ElementsAre(ORG_BILLING + "/usage/summary", ORG_BILLING + "/premium_request/usage"));
}

}  // namespace
}  // namespace tolvo
