#include "sources/github/copilot_stats.h"
#include "sources/github/copilot_stats_detail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "copilot_console.h"
#include "github_server.h"
#include "platform_base/clock.h"
#include "temp_env.h"

namespace tolvo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::Pair;
namespace cs = copilot_stats;

const std::string TOKEN = "ghp_secret_token_value";
const std::string USER_OK = R"({"login":"octocat","id":1})";
const std::string SEAT_PATH = "/orgs/acme/members/octocat/copilot";

std::string fixture(const std::string& name) {
  // The directory macro has to expand to a string literal, since it is joined to "/copilot/" by
  // literal concatenation.
  return testing::read_file(std::string(TOLVO_TEST_DATA_DIR "/copilot/") + name);
}

// Seconds since the epoch of 2026-03-10T12:00:00Z.
constexpr double T0 = 1773144000.0;

TEST(CopilotParseIso, ReadsServiceTimesAndRejectsTheRest) {
  EXPECT_EQ(cs::detail::_parse_iso("2026-03-10T12:00:00Z"), T0);
  EXPECT_EQ(cs::detail::_parse_iso("2026-03-10T12:00:00+00:00"), T0);
  EXPECT_EQ(cs::detail::_parse_iso("2026-03-10T14:30:00+02:30"), T0);
  EXPECT_EQ(cs::detail::_parse_iso("2026-03-10T07:00:00-0500"), T0);
  EXPECT_EQ(cs::detail::_parse_iso("2026-03-10T12:00:00.250Z"), T0 + 0.25);
  EXPECT_EQ(cs::detail::_parse_iso("2026-03-10T12:00:00"), T0);  // no zone: taken as UTC
  EXPECT_EQ(cs::detail::_parse_iso("2026-03-10"), T0 - 12 * 3600);
  for (const char* bad : {"", "yesterday", "2026-02-30T00:00:00Z", "2026-03-10T25:00:00Z",
                          "2026-03-10T12:00:00Zjunk", "2026-3-10T12:00:00Z"}) {
    EXPECT_EQ(cs::detail::_parse_iso(bad), std::nullopt) << bad;
  }
}

TEST(CopilotPrettyEditor, MapsKnownEditorsAndCapitalisesTheRest) {
  const std::pair<const char*, const char*> cases[] = {
      {"vscode/1.85.0/copilot/1.140.0", "VS Code"},
      {"Code/1.90", "VS Code"},
      {"JetBrains-IU/241.14494.240", "Jetbrains-iu"},
      {"jetbrains/2024.1", "JetBrains"},
      {"PyCharm/2024.1", "JetBrains"},
      {"GoLand", "JetBrains"},
      {"neovim/0.9.5/copilot.vim/1.30", "Neovim"},
      {"vim/9.1", "Vim"},
      {"Xcode/15.3", "Xcode"},
      {"VisualStudio/17.9", "VS"},
      {"vs/17", "VS"},
      {"emacs/29.2", "Emacs"},
      {"copilot-language-server/1.2", "Copilot-language-server"},
      {"9Editor/X", "9editor/x"},
      {"", ""},
  };
  for (const auto& [raw, shown] : cases) EXPECT_EQ(cs::detail::_pretty_editor(raw), shown) << raw;
}

// The hand-written matcher and the documented pattern agree, on names and on what ends them.
TEST(CopilotEditorName, MatchesThePatternItDocuments) {
  const std::regex pattern(cs::EDITOR_RE);
  for (const char* raw : {"vscode/1.85.0/copilot/1.140.0", "JetBrains-IU/241.14494.240",
                          "copilot.vim_2-x/1", "a", "Z9", "9Editor/X", "-vim", "_x", "", " vim",
                          "caf\xC3\xA9/1", "vim\xC3\xA9", "neo vim", "x\ty"}) {
    std::smatch m;
    const std::string text = raw;
    const std::optional<std::string> want =
        std::regex_search(text, m, pattern) ? std::optional<std::string>(m[1].str()) : std::nullopt;
    EXPECT_EQ(cs::detail::editor_name(text), want) << raw;
  }
}

TEST(CopilotAsFloat, CountsNumbersAndNumericTextOnly) {
  const std::pair<Json, double> cases[] = {
      {Json(), 0.0},
      {false, 0.0},
      {true, 1.0},
      {0, 0.0},
      {12, 12.0},
      {-3.5, -3.5},
      {"", 0.0},
      {" 2.5 ", 2.5},
      {"+4", 4.0},
      {"1e3", 1000.0},
      {".5", 0.5},
      {"12 credits", 0.0},
      {"nan", 0.0},
      {"inf", 0.0},
      {"0x10", 0.0},
      {Json::array({1}), 0.0},
      {Json::object({{"a", 1}}), 0.0},
  };
  for (const auto& [value, expected] : cases)
    EXPECT_EQ(cs::detail::_as_float(value), expected) << value;
}

// Builds a billing row with just the three text fields that row selection is tested on; there are
// no quantities.
Json row(const char* product, const char* sku, const char* unit) {
  Json r = Json::object();
  r["product"] = product;
  r["sku"] = sku;
  r["unitType"] = unit;
  return r;
}

std::vector<std::string> skus(const std::vector<Json>& rows) {
  std::vector<std::string> out;
  for (const Json& r : rows) out.push_back(r["sku"].get<std::string>());
  return out;
}

TEST(CopilotRowSelection, NarrowsToCreditRowsThenMeteredRowsThenAllCopilotRows) {
  const Json actions = row("Actions", "Actions Linux", "Minutes");
  const Json seats = row("Copilot", "Copilot Business", "seats");
  const Json licence = row("Copilot", "Copilot Enterprise License", "months");
  const Json chat = row("Copilot", "Copilot Chat", "requests");
  const Json credits = row("Copilot", "Copilot Credits", "units");
  const Json by_unit = row("Copilot", "Copilot Agent", "AI-Credits");
  const Json sku_ai = row("Copilot", "COPILOT_AI", "requests");
  Json by_product_only = row("", "Premium", "seats");
  by_product_only["product"] = "GitHub Copilot";

  // Explicit credit rows win, found by unit or by "credit"/"ai" in the SKU; order kept.
  EXPECT_THAT(skus(cs::detail::_select_ai_credit_rows(
                  Json::array({actions, sku_ai, seats, chat, credits, by_unit}))),
              ElementsAre("COPILOT_AI", "Copilot Credits", "Copilot Agent"));
  // Without them, per-seat and licence rows drop out.
  EXPECT_THAT(
      skus(cs::detail::_select_ai_credit_rows(Json::array({seats, chat, actions, licence}))),
      ElementsAre("Copilot Chat"));
  // Only seat and licence rows: they are all there is, so they all count.
  EXPECT_THAT(
      skus(cs::detail::_select_ai_credit_rows(Json::array({licence, actions, by_product_only}))),
      ElementsAre("Copilot Enterprise License", "Premium"));
  // No Copilot rows at all, or no list.
  EXPECT_TRUE(cs::detail::_select_ai_credit_rows(Json::array({actions})).empty());
  EXPECT_TRUE(cs::detail::_select_ai_credit_rows(Json()).empty());
}

class CopilotSeatTest : public ::testing::Test {
 protected:
  testing::GitHubServer gh;

  // Routes a user and a seat whose last activity is `when`, then fetches with the clock set to
  // `at`, in seconds since the epoch. The clock is not passed to fetch, so it has to be alive
  // during the call; the routes stay in place after the helper returns.
  cs::Seat seat_last_active(const std::string& when, double at) {
    gh.route("/user", {200, USER_OK});
    Json seat = {{"created_at", "2025-01-01T00:00:00Z"},
                 {"last_activity_at", when},
                 {"last_activity_editor", "vscode/1.85.0/copilot/1.140.0"},
                 {"plan_type", "business"}};
    gh.route(SEAT_PATH, {200, seat.dump()});
    testing::gh::ManualClock clock(at);
    return cs::fetch(TOKEN, "acme");
  }

  // Runs `call` and returns the message of the CopilotError it must throw, checking on the way
  // that the message does not contain the token. Another exception type is not caught and fails
  // the test by itself.
  std::string failure(const std::function<void()>& call) {
    try {
      call();
    } catch (const cs::CopilotError& e) {
      EXPECT_THAT(e.what(), Not(HasSubstr(TOKEN)));
      return e.what();
    }
    // A non-fatal failure is used because the fatal gtest macros return without a value, which a
    // function returning a string cannot do.
    ADD_FAILURE() << "no CopilotError";
    return "";
  }
};

TEST_F(CopilotSeatTest, StatusAndWhenAtTheBucketEdges) {
  // Each pair of rows sits on both sides of a limit: activity is "active" below 300 seconds,
  // "idle" below 3600 and "inactive" from there on. The text rounds down, so 299 seconds is 4
  // minutes and 86399 seconds is 23 hours. The row with -600 has activity ten minutes ahead of the
  // clock, which counts as just now.
  const struct {
    double seconds;
    const char* status;
    const char* when;
  } cases[] = {
      {0, "active", "just now"},           {59, "active", "just now"},
      {60, "active", "1 min ago"},         {299, "active", "4 min ago"},
      {300, "idle", "5 min ago"},          {3599, "idle", "59 min ago"},
      {3600, "inactive", "1 hour ago"},    {7200, "inactive", "2 hours ago"},
      {86399, "inactive", "23 hours ago"}, {86400, "inactive", "1 day ago"},
      {172800, "inactive", "2 days ago"},  {-600, "active", "just now"},
  };
  for (const auto& c : cases) {
    cs::Seat s = seat_last_active("2026-03-10T12:00:00Z", T0 + c.seconds);
    EXPECT_EQ(s.status, c.status) << c.seconds;
    EXPECT_EQ(s.when, c.when) << c.seconds;
    EXPECT_EQ(s.editor, "VS Code");
    EXPECT_EQ(s.plan_type, "business");
  }
}

TEST_F(CopilotSeatTest, AsksForTheTokenUsersSeatWithCopilotHeaders) {
  seat_last_active("2026-03-10T12:00:00Z", T0);
  auto seen = gh.requests();
  // Fatal, because the lines below index both entries.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, "/user");
  EXPECT_EQ(seen[1].path, SEAT_PATH);
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + TOKEN);
    EXPECT_EQ(r.header("Accept"), "application/vnd.github+json");
    EXPECT_EQ(r.header("X-GitHub-Api-Version"), "2026-03-10");
    EXPECT_TRUE(r.query.empty());
  }

  // A known login skips the lookup.
  gh.clear_requests();
  // Only the path is checked here: the manual clock ended with the helper, so the status would
  // depend on the real time.
  cs::fetch(TOKEN, "acme", std::string("octocat"));
  EXPECT_THAT(gh.paths(), ElementsAre(SEAT_PATH));
}

TEST_F(CopilotSeatTest, NamesFromSettingsOrServiceStayOneSegment) {
  // The server sees the decoded path: names arrive whole, neither resolved away by the client
  // nor split into a query.
  auto arrived = [&] {
    // Clearing after each read keeps every check below limited to the requests of the call just
    // before it.
    auto out = gh.paths();
    gh.clear_requests();
    return out;
  };
  gh.route("/user", {200, R"({"login":"../../user"})"});
  // No route matches the odd path, so the server answers 404 and the seat reads as "off".
  EXPECT_EQ(cs::fetch(TOKEN, "my org/x").status, "off");
  EXPECT_THAT(arrived(), ElementsAre("/user", "/orgs/my org/x/members/../../user/copilot"));
  cs::fetch(TOKEN, "..", std::string(".."));
  EXPECT_THAT(arrived(), ElementsAre("/orgs/../members/../copilot"));
  // The result is ignored; what counts is that the question mark arrives inside the path and does
  // not start a query.
  cs::fetch_premium_usage(TOKEN, "a?b", std::nullopt, "enterprise");
  EXPECT_THAT(arrived(), ElementsAre("/enterprises/a?b/settings/billing/usage/summary"));
}

TEST_F(CopilotSeatTest, NoSeatIsOffNotAFailure) {
  gh.route("/user", {200, USER_OK});  // the seat path answers 404
  cs::Seat s = cs::fetch(TOKEN, "acme");
  // A 404 on the seat path is an answer, not an error: fetch returns a seat with a dash for the
  // time and empty editor and plan instead of throwing.
  EXPECT_EQ(s.status, "off");
  EXPECT_EQ(s.when, "—");
  EXPECT_EQ(s.editor, "");
  EXPECT_EQ(s.plan_type, "");
}

TEST_F(CopilotSeatTest, NoActivityIsIdleAndDropsTheEditor) {
  gh.route("/user", {200, USER_OK});
  for (
      const char* body :
      {R"({"last_activity_at":null,"last_activity_editor":"vscode/1.85","plan_type":"enterprise"})",
       R"({"last_activity_at":"sometime","last_activity_editor":"vscode/1.85","plan_type":"enterprise"})",
       R"({"last_activity_editor":"vscode/1.85","plan_type":"enterprise"})"}) {
    gh.route(SEAT_PATH, {200, body});
    cs::Seat s = cs::fetch(TOKEN, "acme");
    EXPECT_EQ(s.status, "idle") << body;
    EXPECT_EQ(s.when, "—") << body;
    EXPECT_EQ(s.editor, "") << body;
    EXPECT_EQ(s.plan_type, "enterprise") << body;
  }
}

TEST_F(CopilotSeatTest, FailureMessages) {
  // An empty token or organisation is refused before the network is used, as the empty request
  // list below confirms.
  EXPECT_EQ(failure([] { cs::fetch("", "acme"); }), "no token");
  EXPECT_EQ(failure([] { cs::fetch(TOKEN, ""); }), "no org configured");
  EXPECT_TRUE(gh.requests().empty());

  // The login lookup reports its own status, even for a rejected token.
  gh.route("/user", {401, R"({"message":"Bad credentials"})"});
  // The same 401 reads differently by step: here it names the /user lookup, while on the seat path
  // further down it becomes "token rejected (401)".
  EXPECT_EQ(failure([] { cs::fetch(TOKEN, "acme"); }), "/user http 401");
  gh.route("/user", {200, R"({"id":1,"login":""})"});
  EXPECT_EQ(failure([] { cs::fetch(TOKEN, "acme"); }), "/user returned no login");

  gh.route("/user", {200, USER_OK});
  gh.route(SEAT_PATH, {401, R"({"message":"Bad credentials"})"});
  EXPECT_EQ(failure([] { cs::fetch(TOKEN, "acme"); }), "token rejected (401)");
  gh.route(SEAT_PATH, {403, R"({"message":"Resource not accessible by integration"})"});
  EXPECT_EQ(failure([] { cs::fetch(TOKEN, "acme"); }),
            "forbidden (403): Resource not accessible by integration");
  // A 403 body without a "message" leaves the text after the colon empty; the rest of the body is
  // not quoted.
  gh.route(SEAT_PATH, {403, R"({"documentation_url":"https://docs.github.com"})"});
  EXPECT_EQ(failure([] { cs::fetch(TOKEN, "acme"); }), "forbidden (403): ");
  // The accented letter is one character but two bytes in UTF-8. The body is cut to 120
  // characters, so the letter and 119 x's remain; a cut at 120 bytes would keep only 118 x's.
  const std::string long_body = "é" + std::string(200, 'x');
  gh.route(SEAT_PATH, {500, long_body});
  EXPECT_EQ(failure([] { cs::fetch(TOKEN, "acme"); }), "http 500: é" + std::string(119, 'x'));

  // Overrides the address the fixture's server had set, for the rest of this test. The first call
  // then fails at the login lookup, and the second, which is given a login, at the seat request,
  // so both steps are covered.
  testing::ScopedEnv down("TOLVO_GITHUB_API_URL", testing::closed_loopback_url());
  EXPECT_THAT(failure([] { cs::fetch(TOKEN, "acme"); }), ::testing::StartsWith("network: "));
  EXPECT_THAT(failure([] { cs::fetch(TOKEN, "acme", std::string("octocat")); }),
              ::testing::StartsWith("network: "));
}

TEST_F(CopilotSeatTest, ABodyThatIsNotJsonIsNotACopilotError) {
  gh.route("/user", {200, USER_OK});
  gh.route(SEAT_PATH, {200, "<html>maintenance</html>"});
  // The parse error is not turned into a CopilotError, so a caller that catches only CopilotError
  // will not catch it.
  EXPECT_THROW(cs::fetch(TOKEN, "acme"), Json::parse_error);
}

class CopilotCreditsTest : public ::testing::Test {
 protected:
  testing::GitHubServer gh;
  // Billing lives under /organizations, unlike the seat path, which uses /orgs.
  const std::string org_base = "/organizations/acme/settings/billing";
  const std::string ent_base = "/enterprises/big-co/settings/billing";
};

TEST_F(CopilotCreditsTest, SumsTheCreditRowsOfTheSummaryAndRanksModels) {
  gh.route(org_base + "/usage/summary", {200, fixture("usage_summary.json")});
  gh.route(org_base + "/premium_request/usage", {200, fixture("premium_request_usage.json")});
  cs::Credits c;
  // The capture wraps the call to show that a successful fetch prints no copilot_stats line.
  EXPECT_TRUE(testing::console_lines([&] { c = cs::fetch_premium_usage(TOKEN, "acme"); }).empty());

  ASSERT_TRUE(c.available);
  EXPECT_EQ(c.account, "acme");
  EXPECT_EQ(c.scope, "org");
  EXPECT_EQ(c.year, 2026);
  EXPECT_EQ(c.month, 3);
  EXPECT_DOUBLE_EQ(c.used, 126.0);
  // No pool is passed, so the default of 3000 applies, and the percentage below is 126 / 3000 =
  // 4.2.
  EXPECT_EQ(c.allowance, 3000);
  EXPECT_DOUBLE_EQ(c.pct, 4.2);
  EXPECT_DOUBLE_EQ(c.overage, 14.0);
  EXPECT_DOUBLE_EQ(c.cost, 0.56);
  EXPECT_EQ(c.top_model, "Claude Sonnet 4.5");
  EXPECT_DOUBLE_EQ(c.top_count, 3.6);
  // Equal totals keep first-seen order; the lower-case SKU and the seat SKU do not count; an
  // item without an amount counts its quantity; an item without a model is "Unknown".
  EXPECT_THAT(c.models, ElementsAre(Pair("Claude Sonnet 4.5", 3.6), Pair("o3", 3.6),
                                    Pair("GPT-5", 1.2), Pair("Unknown", 0.4)));

  auto seen = gh.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].path, org_base + "/usage/summary");
  // Only the summary request narrows to Copilot through the query. The model report is asked for
  // without a filter, so its rows have to be sorted out after they arrive.
  EXPECT_THAT(seen[0].query, ElementsAre(Pair("product", "Copilot")));
  EXPECT_EQ(seen[1].path, org_base + "/premium_request/usage");
  EXPECT_TRUE(seen[1].query.empty());
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + TOKEN);
    EXPECT_EQ(r.header("X-GitHub-Api-Version"), "2026-03-10");
  }
}

TEST_F(CopilotCreditsTest, EnterpriseScopeReadsEnterpriseBilling) {
  Json summary = Json::parse(fixture("usage_summary.json"));
  // The summary names its account under a key that depends on the scope. Swapping the keys shows
  // that the enterprise name "Big Co" is what gets displayed, while the slug "big-co" is what goes
  // into the path.
  summary.erase("organization");
  summary["enterprise"] = "Big Co";
  gh.route(ent_base + "/usage/summary", {200, summary.dump()});
  cs::Credits c = cs::fetch_premium_usage(TOKEN, "big-co", 5000, "enterprise");
  ASSERT_TRUE(c.available);
  EXPECT_EQ(c.scope, "enterprise");
  EXPECT_EQ(c.account, "Big Co");
  EXPECT_EQ(c.allowance, 5000);
  EXPECT_EQ(c.top_model, "");  // the model report answered 404
  EXPECT_TRUE(c.models.empty());
  EXPECT_THAT(gh.paths(),
              ElementsAre(ent_base + "/usage/summary", ent_base + "/premium_request/usage"));

  // Any other scope word means the organisation; without a named account the slug stands in.
  summary.erase("enterprise");
  gh.route(org_base + "/usage/summary", {200, summary.dump()});
  // The scope word is compared with its case, so the capitalised "Enterprise" falls back to the
  // organisation.
  c = cs::fetch_premium_usage(TOKEN, "acme", std::nullopt, "Enterprise");
  EXPECT_EQ(c.scope, "org");
  EXPECT_EQ(c.account, "acme");
}

TEST_F(CopilotCreditsTest, WithoutAnIncludedShareUsageCountsAgainstThePool) {
  // No row has a discountQuantity, so the included share is unknown and has to be worked out from
  // the gross. The second row has a gross of 0 and falls back to its quantity, sent as text: 2500
  // + 1000 = 3500. Against the pool of 3000 that gives 3000 used and 500 over.
  Json items = Json::array({
      {{"product", "Copilot"},
       {"sku", "Copilot AI Credits"},
       {"unitType", "credits"},
       {"grossQuantity", 2500},
       {"netQuantity", 0},
       {"netAmount", 0}},
      {{"product", "Copilot"},
       {"sku", "Copilot AI Credits"},
       {"unitType", "credits"},
       {"grossQuantity", 0},
       {"quantity", "1000"},
       {"netQuantity", 200},
       {"netAmount", 8.0}},
  });
  gh.route(
      org_base + "/usage/summary",
      {200, Json{{"timePeriod", {{"year", 2026}, {"month", 4}}}, {"usageItems", items}}.dump()});
  cs::Credits c = cs::fetch_premium_usage(TOKEN, "acme");
  ASSERT_TRUE(c.available);
  EXPECT_DOUBLE_EQ(c.used, 3000.0);    // the pool, not the 3500 gross
  EXPECT_DOUBLE_EQ(c.overage, 500.0);  // gross beyond the pool outweighs the reported 200
  EXPECT_DOUBLE_EQ(c.pct, 100.0);
  EXPECT_DOUBLE_EQ(c.cost, 8.0);

  // Below the pool the whole gross is included, and a larger pool is honoured.
  c = cs::fetch_premium_usage(TOKEN, "acme", 10000);
  // With a pool of 10000 all 3500 fit, so used is 3500 and the percentage 35. Nothing lies beyond
  // the pool, and the overage is the 200 the service reported as net.
  EXPECT_DOUBLE_EQ(c.used, 3500.0);
  EXPECT_DOUBLE_EQ(c.overage, 200.0);
  EXPECT_DOUBLE_EQ(c.pct, 35.0);
  // A pool that is not positive is the default.
  EXPECT_EQ(cs::fetch_premium_usage(TOKEN, "acme", -5).allowance, 3000);
}

TEST_F(CopilotCreditsTest, IncludedAboveThePoolIsNotCapped) {
  // Here the discountQuantity states the included share outright, so it is taken as it is: 4500 /
  // 3000 = 150 percent. The reply also has no timePeriod, which leaves year and month at 0.
  Json items = Json::array({{{"product", "Copilot"},
                             {"sku", "Copilot AI Credits"},
                             {"unitType", "credits"},
                             {"grossQuantity", 4500},
                             {"discountQuantity", 4500}}});
  gh.route(org_base + "/usage/summary", {200, Json{{"usageItems", items}}.dump()});
  cs::Credits c = cs::fetch_premium_usage(TOKEN, "acme");
  EXPECT_DOUBLE_EQ(c.pct, 150.0);
  EXPECT_EQ(c.year, 0);
  EXPECT_EQ(c.month, 0);
}

TEST_F(CopilotCreditsTest, FailuresAreNotAvailableWithAConsoleLine) {
  const std::string summary = org_base + "/usage/summary";
  // A 404 and a reply without Copilot rows stay silent. For 401 and 403 the line quotes the
  // "message" field of the JSON body, and for other statuses the raw body cut to 120 characters,
  // so 130 b's shrink to 120.
  const struct {
    int status;
    std::string body;
    std::vector<std::string> lines;
  } cases[] = {
      {404, R"({"message":"Not Found"})", {}},
      {401, R"({"message":"Bad credentials"})", {"[copilot_stats] AI usage 401: Bad credentials"}},
      {403,
       R"({"message":"Must be an organization owner"})",
       {"[copilot_stats] AI usage 403: Must be an organization owner"}},
      {403, R"({})", {"[copilot_stats] AI usage 403: "}},
      {502, std::string(130, 'b'), {"[copilot_stats] AI usage http 502: " + std::string(120, 'b')}},
      {200, R"({"usageItems":[{"product":"Actions","sku":"Actions Linux"}]})", {}},
      {200, R"({"timePeriod":null,"usageItems":null})", {}},
  };
  for (const auto& c : cases) {
    gh.route(summary, {c.status, c.body});
    gh.clear_requests();
    cs::Credits result;
    EXPECT_EQ(testing::console_lines([&] { result = cs::fetch_premium_usage(TOKEN, "acme"); }),
              c.lines)
        << c.status;
    EXPECT_FALSE(result.available) << c.status;
    // Without usable summary rows the fetch stops there, so the model report must not be
    // requested.
    EXPECT_THAT(gh.paths(), ElementsAre(summary)) << c.status;  // no model report
  }

  testing::ScopedEnv down("TOLVO_GITHUB_API_URL", testing::closed_loopback_url());
  auto lines = testing::console_lines(
      [] { EXPECT_FALSE(cs::fetch_premium_usage(TOKEN, "acme").available); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("[copilot_stats] AI usage network error: "));
  EXPECT_THAT(lines[0], Not(HasSubstr(TOKEN)));

  // Nothing to ask with: no request at all.
  EXPECT_FALSE(cs::fetch_premium_usage("", "acme").available);
  EXPECT_FALSE(cs::fetch_premium_usage(TOKEN, "").available);
}

TEST_F(CopilotCreditsTest, AFailingModelReportOnlyEmptiesTheModel) {
  gh.route(org_base + "/usage/summary", {200, fixture("usage_summary.json")});
  const std::string models = org_base + "/premium_request/usage";
  // The table covers the model report alone; the summary keeps answering 200. As with the summary,
  // a 404 prints nothing, and the other statuses print one line under the "premium breakdown"
  // label.
  const struct {
    int status;
    std::string body;
    std::vector<std::string> lines;
  } cases[] = {
      {404, "{}", {}},
      {403,
       R"({"message":"no billing access"})",
       {"[copilot_stats] premium breakdown 403: no billing access"}},
      {500, "oops", {"[copilot_stats] premium breakdown http 500: oops"}},
  };
  for (const auto& c : cases) {
    gh.route(models, {c.status, c.body});
    cs::Credits result;
    EXPECT_EQ(testing::console_lines([&] { result = cs::fetch_premium_usage(TOKEN, "acme"); }),
              c.lines);
    EXPECT_TRUE(result.available);
    // The credit figures come from the summary, so they stay the same when the model report fails.
    EXPECT_DOUBLE_EQ(result.used, 126.0);
    EXPECT_EQ(result.top_model, "");
    EXPECT_EQ(result.top_count, 0.0);
  }
}

TEST_F(CopilotCreditsTest, ModelReportNetworkErrorIsReportedAndEmpty) {
  testing::ScopedEnv down("TOLVO_GITHUB_API_URL", testing::closed_loopback_url());
  cs::TopModels top;
  auto lines = testing::console_lines(
      [&] { top = cs::detail::_fetch_top_model_usage(TOKEN, "org", "acme"); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("[copilot_stats] premium breakdown network error: "));
  EXPECT_EQ(top.name, "");
  EXPECT_TRUE(top.models.empty());
}

TEST_F(CopilotCreditsTest, ABodyThatIsNotJsonEscapes) {
  // A 403 is parsed for its message, so an HTML body throws there as well as on a 200.
  gh.route(org_base + "/usage/summary", {403, "<html>forbidden</html>"});
  EXPECT_THROW(cs::fetch_premium_usage(TOKEN, "acme"), Json::parse_error);
  gh.route(org_base + "/usage/summary", {200, "not json"});
  EXPECT_THROW(cs::fetch_premium_usage(TOKEN, "acme"), Json::parse_error);
}

}  // namespace
}  // namespace tolvo
