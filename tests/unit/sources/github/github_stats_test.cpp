/*
 * Checks how the GitHub searches become issue and pull request counts, and how those counts become
 * the record fields ge, gi and gp. Most tests give a GitHubServer its replies, run a fetch and
 * then compare the result or the error with the requests the server recorded. The first half calls
 * fetch, _search_count and count_from_body directly. The GitHubFields half goes through
 * _github_fields, where settings, a cache and a hand-moved clock decide whether a fetch happens. A
 * server must exist and have its routes before the call under test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/source_cache.h"
#include "github_server.h"
#include "record/record_internal.h"
#include "sources/github/github_stats.h"
#include "sources/github/github_stats_detail.h"

namespace tolvo {
namespace {

using detail::_github_fields;

using ::testing::ElementsAre;
using testing::GitHubReply;
using testing::GitHubRequest;
using testing::GitHubServer;
using ::testing::HasSubstr;
using ::testing::Not;

// Compared whole with the q parameter, so even a change of word order in a query fails the tests.
const std::string ISSUES = "is:open is:issue assignee:@me";
const std::string REVIEW = "is:open is:pr review-requested:@me";
const std::string ASSIGNED = "is:open is:pr assignee:@me";

std::string count_body(long long n) {
  return R"({"total_count":)" + std::to_string(n) + R"(,"items":[]})";
}

// Answers each of the three searches from its own reply.
void route_searches(GitHubServer& server, GitHubReply issues, GitHubReply review,
                    GitHubReply assigned) {
  // The handler runs after route_searches has returned, so it captures the replies by copy;
  // references to the parameters would dangle.
  server.route("/search/issues", [=](const GitHubRequest& req) {
    auto q = req.param("q").value_or("");
    if (q == ISSUES) return issues;
    if (q == REVIEW) return review;
    if (q == ASSIGNED) return assigned;
    // An unknown query gets an error status, which fetch reports as a GitHubError, so a wrong
    // query cannot pass as a count.
    return GitHubReply{422, R"({"message":"unexpected query"})"};
  });
}

std::vector<std::string> queries(const GitHubServer& server) {
  std::vector<std::string> out;
  // A request without q shows as "?", which matches none of the three queries.
  for (const auto& r : server.requests()) out.push_back(r.param("q").value_or("?"));
  return out;
}

TEST(GitHubStats, ThreeSearchesWithTheirQueriesAndPrsSummed) {
  GitHubServer server;
  route_searches(server, {200, count_body(3)}, {200, count_body(2)}, {200, count_body(5)});

  auto counts = github_stats::fetch("ghp_abc");

  EXPECT_EQ(counts.issues, 3);
  EXPECT_EQ(counts.prs, 7);  // a PR both assigned and awaiting review counts twice
  // ElementsAre fixes both the order and the number of requests, so the loop below cannot pass by
  // running over an empty list.
  EXPECT_THAT(queries(server), ElementsAre(ISSUES, REVIEW, ASSIGNED));
  for (const auto& req : server.requests()) {
    EXPECT_EQ(req.path, "/search/issues");
    EXPECT_EQ(req.param("per_page"), "1");
    // Exactly q and per_page: an extra parameter fails here even if the counts are right.
    EXPECT_EQ(req.query.size(), 2u);
    EXPECT_EQ(req.header("Authorization"), "Bearer ghp_abc");
    EXPECT_EQ(req.header("Accept"), "application/vnd.github+json");
    EXPECT_EQ(req.header("X-GitHub-Api-Version"), "2022-11-28");
  }
}

TEST(GitHubStats, MissingTotalCountIsZero) {
  GitHubServer server;
  server.route("/search/issues", GitHubReply{200, R"({"items":[]})"});
  EXPECT_EQ(github_stats::detail::_search_count("t", ISSUES), 0);
}

// The answer body alone, as the fuzz target feeds it: counts are cut toward zero, an absent or
// null count is 0, a count of another kind is refused, and JSON a double cannot hold (1e999,
// found by fuzzing) fails as nlohmann's error like a body that is not JSON, not as a
// GitHubError.
TEST(GitHubStats, CountFromTheBody) {
  // The array row is valid JSON but no object, and it counts as an absent total_count, not as an
  // error.
  struct Case {
    const char* body;
    long long count;
  } counts[] = {{R"({"total_count": 7})", 7},
                {R"({"total_count": 7.9})", 7},
                {R"({"total_count": null})", 0},
                {R"([1, 2])", 0}};
  for (const auto& c : counts)
    EXPECT_EQ(github_stats::detail::count_from_body(c.body), c.count) << c.body;
  EXPECT_THROW(github_stats::detail::count_from_body(R"({"total_count": "7"})"),
               std::invalid_argument);
  EXPECT_THROW(github_stats::detail::count_from_body(R"({"total_count": 1e999})"),
               Json::out_of_range);
  EXPECT_THROW(github_stats::detail::count_from_body("<html>"), Json::parse_error);
}

TEST(GitHubStats, EmptyTokenFailsBeforeAnyRequest) {
  GitHubServer server;
  try {
    github_stats::fetch("");
    FAIL() << "no error";
  } catch (const github_stats::GitHubError& e) {
    EXPECT_STREQ(e.what(), "no token");
  }
  EXPECT_TRUE(server.requests().empty());
}

struct FailureCase {
  int status;
  std::string body;
  std::string message;
};

TEST(GitHubStats, FailureMessagesByStatus) {
  // 130 characters of which the first is two bytes: the cut counts characters, not bytes.
  const std::string long_body = "\xc3\xa9" + std::string(129, 'x');
  // Only the 403 rows take the message out of the JSON; the 404 body is not JSON and is quoted as
  // it stands. In the 500 row 120 characters are kept: the two-byte first one and 119 x, 121 bytes
  // in all. A cut by bytes would keep only 118 x.
  const std::vector<FailureCase> cases = {
      {401, R"({"message":"Bad credentials"})", "token rejected (401)"},
      {403, R"({"message":"API rate limit exceeded"})", "forbidden (403): API rate limit exceeded"},
      {403, R"({"documentation_url":"x"})", "forbidden (403): "},
      {404, "not here", "http 404: not here"},
      {500, long_body, "http 500: " + long_body.substr(0, 2 + 119)},
      {422, "", "http 422: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A new server for each case, so the request count below belongs to that case alone.
    GitHubServer server;
    server.route("/search/issues", GitHubReply{c.status, c.body});
    try {
      github_stats::fetch("t");
      // Unlike FAIL, this does not return from the test, so the remaining cases still run.
      ADD_FAILURE() << "no error";
    } catch (const github_stats::GitHubError& e) {
      // The message is a std::string, so this compares the text and not two pointers.
      EXPECT_EQ(e.what(), c.message);
    }
    EXPECT_EQ(server.requests().size(), 1u) << "no retry, no further search";
  }
}

TEST(GitHubStats, NetworkFailureCarriesTheClientText) {
  testing::ScopedEnv env("TOLVO_GITHUB_API_URL", testing::closed_loopback_url());
  try {
    github_stats::fetch("t");
    FAIL() << "no error";
  } catch (const github_stats::GitHubError& e) {
    // The text after the prefix comes from the client and may vary, so the test asks only that
    // there is some.
    EXPECT_THAT(e.what(), ::testing::StartsWith("network: "));
    EXPECT_GT(std::string(e.what()).size(), std::string("network: ").size());
  }
}

TEST(GitHubStats, AFailingLaterSearchGivesNoCounts) {
  GitHubServer server;
  // The third reply is never asked for: the 502 ends the fetch, and the 3 issues already counted
  // are lost with it.
  route_searches(server, {200, count_body(3)}, {502, "bad gateway"}, {200, count_body(5)});
  EXPECT_THROW(github_stats::fetch("t"), github_stats::GitHubError);
  EXPECT_THAT(queries(server), ElementsAre(ISSUES, REVIEW));
}

TEST(GitHubStats, RedirectsAreNotFollowed) {
  GitHubServer server;
  // The body has no total_count, so an unfollowed redirect gives 0, while following it would give
  // 9.
  server.route("/search/issues", GitHubReply{302, "{}", {{"Location", "/elsewhere"}}});
  server.route("/elsewhere", GitHubReply{200, count_body(9)});
  EXPECT_EQ(github_stats::detail::_search_count("t", ISSUES), 0);
  EXPECT_THAT(server.paths(), ElementsAre("/search/issues"));
}

TEST(GitHubStats, UnparsableBodyIsNotAGitHubError) {
  GitHubServer server;
  server.route("/search/issues", GitHubReply{403, "<html>blocked</html>"});
  // A 403 has its body parsed for the message, so HTML there ends in a parse error. Handlers are
  // tried in order, so the GitHubError one stands before the general one.
  try {
    github_stats::fetch("t");
    ADD_FAILURE() << "no error";
  } catch (const github_stats::GitHubError& e) {
    ADD_FAILURE() << "turned into a GitHubError: " << e.what();
  } catch (const std::exception&) {
  }
}

// --- the record fields and their cache -------------------------------------------------------

class GitHubFields : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops lines logged before this test, so that tests which check the log see only their own.
    testing::gh::drain_log();
    route_searches(server, {200, count_body(4)}, {200, count_body(1)}, {200, count_body(2)});
  }
  Json cfg(const std::string& token) { return Json{{"github_token", token}}; }
  Record fields(const std::string& token) {
    // Settings are built anew on each call; what lasts from one call to the next is in caches.
    return _github_fields(caches, settings_from_record(cfg(token)));
  }
  // Holds only while each fetch makes its three searches. A failing fetch stops early, so the
  // failure test counts requests instead.
  std::size_t fetches() const { return server.requests().size() / 3; }

  GitHubServer server;
  testing::gh::ManualClock clock{1'000'000.0};
  SourceCacheGroup group;
  // Members are initialised in the order they are declared, so group must stay above caches.
  SourceCaches caches{group};
};

TEST_F(GitHubFields, KeysInOrderFromAFetch) {
  Record r = fields(testing::gh::fresh_token());
  EXPECT_EQ(encode_record(r), R"({"ge":true,"gi":4,"gp":3})");
}

TEST_F(GitHubFields, NoTokenMeansNoRequestAndNoLogLine) {
  // Three forms of no token: the key absent, null and an empty string.
  for (const Json& c : {Json::object(), Json{{"github_token", nullptr}}, cfg("")}) {
    EXPECT_EQ(encode_record(_github_fields(caches, settings_from_record(c))),
              R"({"ge":false,"gi":0,"gp":0})");
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(testing::gh::drain_log().empty());
}

TEST_F(GitHubFields, ReusedBelowThreeHundredSecondsAndFetchedAtExactlyThreeHundred) {
  const auto token = testing::gh::fresh_token();
  fields(token);
  clock.advance(299.999);
  fields(token);
  EXPECT_EQ(fetches(), 1u);
  clock.advance(0.001);  // now exactly 300 s after the fetch
  fields(token);
  EXPECT_EQ(fetches(), 2u);
}

TEST_F(GitHubFields, ANewTokenOrASettingsSaveFetchesAtOnce) {
  const auto first = testing::gh::fresh_token();
  const auto second = testing::gh::fresh_token();
  fields(first);
  clock.advance(10);
  fields(second);
  EXPECT_EQ(fetches(), 2u);
  EXPECT_EQ(server.requests().back().header("Authorization"), "Bearer " + second);

  clock.advance(10);
  // The token is unchanged and the entry is only 10 s old, so the new fetch can come only from
  // this call.
  group.force_refresh();
  fields(second);
  EXPECT_EQ(fetches(), 3u);
  clock.advance(10);
  fields(second);
  EXPECT_EQ(fetches(), 3u) << "the refetch after the save is cached again";
}

TEST_F(GitHubFields, FailuresAreLoggedEveryPollAndNeverCached) {
  const auto good = testing::gh::fresh_token();
  const auto bad = testing::gh::fresh_token();
  // Takes over from the route set in SetUp. It answers by token, so all three searches succeed
  // with 6 for the good one, giving gi 6 and gp 6 + 6 = 12.
  server.route("/search/issues", [&](const GitHubRequest& req) {
    if (req.header("Authorization") == "Bearer " + bad)
      return GitHubReply{401, R"({"message":"Bad credentials"})"};
    return GitHubReply{200, count_body(6)};
  });
  EXPECT_EQ(encode_record(fields(good)), R"({"ge":true,"gi":6,"gp":12})");

  for (int poll = 0; poll < 2; ++poll) {
    clock.advance(1);
    EXPECT_EQ(encode_record(fields(bad)), R"({"ge":false,"gi":0,"gp":0})") << "no stale counts";
  }
  EXPECT_EQ(server.requests().size(), 3u + 2u) << "one failing search per poll, no back-off";
  auto lines = testing::gh::drain_log();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_THAT(line, HasSubstr("] GitHub fetch failed: token rejected (401)"));
    EXPECT_THAT(line, Not(HasSubstr(bad)));
  }

  // The failures left the earlier fetch in place, with its fetch time.
  clock.advance(1);
  // 3 s after the good fetch, well below the 300 s limit, so the count stays at 3 + 2 = 5
  // requests.
  fields(good);
  EXPECT_EQ(server.requests().size(), 5u);
}

}  // namespace
}  // namespace tolvo
