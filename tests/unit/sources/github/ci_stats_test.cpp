#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/source_cache.h"
#include "github_server.h"
#include "record/record_internal.h"
#include "sources/github/ci_stats.h"
#include "sources/github/ci_stats_detail.h"

namespace tolvo {
namespace {

using detail::_ci_enabled;
using detail::_ci_fields;

using ::testing::ElementsAre;
using testing::GitHubReply;
using testing::GitHubRequest;
using testing::GitHubServer;
using ::testing::HasSubstr;
using ::testing::Not;

Json repo(const std::string& full) {
  return Json{{"full_name", full}, {"name", full.substr(full.find('/') + 1)}};
}

Json run(long long id, const char* status, const char* conclusion, const std::string& updated,
         const std::string& branch = "main", const std::string& workflow = "CI") {
  Json r = Json::object();
  r["id"] = id;
  r["name"] = workflow;
  r["head_branch"] = branch;
  r["status"] = status ? Json(status) : Json(nullptr);
  r["conclusion"] = conclusion ? Json(conclusion) : Json(nullptr);
  r["updated_at"] = updated;
  return r;
}

void route_repos(GitHubServer& server, const std::vector<Json>& repos) {
  server.route("/user/repos", GitHubReply{200, Json(repos).dump()});
}

void route_latest(GitHubServer& server, const std::string& full, const Json& latest) {
  Json body = {{"total_count", 1}, {"workflow_runs", Json::array({latest})}};
  server.route("/repos/" + full + "/actions/runs", GitHubReply{200, body.dump()});
}

TEST(CiStats, ListsRecentRepositoriesAndReadsOneRunEach) {
  GitHubServer server;
  Json unnamed = {{"full_name", "org/tool"}};  // no short name: taken from the full name
  route_repos(server, {repo("me/app"), unnamed});
  route_latest(server, "me/app", run(11, "completed", "success", "2024-05-01T10:00:00Z"));
  Json no_id = run(0, "in_progress", nullptr, "2024-05-01T09:00:00Z", "dev", "Build");
  no_id.erase("id");
  route_latest(server, "org/tool", no_id);

  auto result = ci_stats::fetch("tok");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/user/repos");
  EXPECT_EQ(reqs[0].param("sort"), "pushed");
  EXPECT_EQ(reqs[0].param("per_page"), "8");
  EXPECT_EQ(reqs[0].param("affiliation"), "owner,collaborator,organization_member");
  EXPECT_EQ(reqs[1].path, "/repos/me/app/actions/runs");
  EXPECT_EQ(reqs[2].path, "/repos/org/tool/actions/runs");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    EXPECT_EQ(r.header("X-GitHub-Api-Version"), "2022-11-28");
    if (r.path != "/user/repos") {
      EXPECT_EQ(r.param("per_page"), "1");
    }
  }

  EXPECT_EQ(ci_stats::runs_json(result.runs).dump(),
            R"([{"repo":"me/app","name":"app","run_id":11,"branch":"main","workflow":"CI",)"
            R"("updated_at":"2024-05-01T10:00:00Z","code":"ok"},)"
            R"({"repo":"org/tool","name":"tool","run_id":null,"branch":"dev","workflow":"Build",)"
            R"("updated_at":"2024-05-01T09:00:00Z","code":"run"}])");
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.status, "ok");  // the newer of the two
  EXPECT_EQ(result.repo, "app");
}

TEST(CiStats, RepositoriesWithoutReadableRunsAreSkippedSilently) {
  GitHubServer server;
  route_repos(server, {repo("me/no-actions"), repo("me/empty"), repo("me/odd"), Json{{"name", "x"}},
                       repo("me/broken"), repo("me/good")});
  // me/no-actions: no route, so 404
  server.route("/repos/me/empty/actions/runs",
               GitHubReply{200, R"({"total_count":0,"workflow_runs":[]})"});
  server.route("/repos/me/odd/actions/runs", GitHubReply{200, R"({"total_count":0})"});
  server.route("/repos/me/broken/actions/runs", GitHubReply{500, "oops"});
  route_latest(server, "me/good", run(5, "completed", "failure", "2024-01-01T00:00:00Z"));

  auto result = ci_stats::fetch("tok");
  ASSERT_EQ(result.runs.size(), 1u);
  EXPECT_EQ(result.runs[0].repo, "me/good");
  EXPECT_EQ(result.status, "fail");
  EXPECT_EQ(result.failing, 1);
}

TEST(CiStats, NoRunAnywhereGivesTheEmptyResult) {
  GitHubServer server;
  route_repos(server, {repo("me/a"), repo("me/b")});
  auto result = ci_stats::fetch("tok");
  EXPECT_TRUE(result.ok);
  EXPECT_EQ(result.status, "none");
  EXPECT_EQ(result.repo, "");
  EXPECT_EQ(result.branch, "");
  EXPECT_EQ(result.workflow, "");
  EXPECT_EQ(result.failing, 0);
  EXPECT_EQ(result.waiting, 0);
  EXPECT_TRUE(result.runs.empty());
}

TEST(CiStats, RepositoryNamesFromTheServiceStayInsideTheirRepository) {
  GitHubServer server;
  route_repos(server, {repo("../user"), repo("me/a b")});
  route_latest(server, "me/a b", run(1, "completed", "success", "t"));
  auto result = ci_stats::fetch("tok");
  EXPECT_THAT(server.paths(), ElementsAre("/user/repos", "/repos/me/a b/actions/runs"));
  ASSERT_EQ(result.runs.size(), 1u);
  EXPECT_EQ(result.runs[0].repo, "me/a b");
}

TEST(CiStats, Classify) {
  struct Case {
    Json status, conclusion;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"waiting", "failure", "wait"},
      {"completed", "action_required", "wait"},
      {"in_progress", "action_required", "wait"},
      {"WAITING", nullptr, "wait"},
      {"queued", nullptr, "run"},
      {"in_progress", "", "run"},
      {"pending", nullptr, "run"},
      {"requested", nullptr, "run"},
      {"in_progress", "failure", "run"},
      {"completed", "failure", "fail"},
      {"completed", "timed_out", "fail"},
      {"completed", "Startup_Failure", "fail"},
      {"completed", "success", "ok"},
      {nullptr, "success", "ok"},
      {"completed", "cancelled", "none"},
      {"completed", "skipped", "none"},
      {"completed", nullptr, "none"},
      {nullptr, nullptr, "none"},
  };
  for (const auto& c : cases) {
    Json r = {{"status", c.status}, {"conclusion", c.conclusion}};
    EXPECT_EQ(ci_stats::detail::_classify(r), c.code) << r.dump();
  }
  EXPECT_EQ(ci_stats::detail::_classify(Json::object()), "none");
}

TEST(CiStats, Headline) {
  struct Listed {
    const char* status;
    const char* conclusion;
    std::string updated;
  };
  struct Case {
    const char* what;
    std::vector<Listed> runs;  // repositories r0, r1, … in listing order
    std::string headline, status;
    long long failing, waiting;
  };
  const std::string t1 = "2024-03-01T10:00:00Z", t2 = "2024-03-01T11:00:00Z",
                    t3 = "2024-03-02T09:00:00Z";
  const std::vector<Case> cases = {
      {"a waiting run beats newer failures",
       {{"completed", "failure", t3}, {"waiting", nullptr, t1}, {"completed", "failure", t2}},
       "r1",
       "wait",
       2,
       1},
      {"a failure beats a newer success",
       {{"completed", "success", t3}, {"completed", "failure", t1}},
       "r1",
       "fail",
       1,
       0},
      {"the newest failure",
       {{"completed", "failure", t1}, {"completed", "timed_out", t2}},
       "r1",
       "fail",
       2,
       0},
      {"equal times: the one listed first",
       {{"completed", "failure", t2}, {"completed", "failure", t2}},
       "r0",
       "fail",
       2,
       0},
      {"otherwise the newest run, whatever its code",
       {{"completed", "success", t1}, {"in_progress", nullptr, t3}, {"completed", "cancelled", t2}},
       "r1",
       "run",
       0,
       0},
      {"a missing time is older than any time",
       {{"completed", "success", ""}, {"completed", "cancelled", t1}},
       "r1",
       "none",
       0,
       0},
      {"the newest of several waiting",
       {{"waiting", nullptr, t1}, {"completed", "action_required", t2}},
       "r1",
       "wait",
       0,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    GitHubServer server;
    std::vector<Json> repos;
    for (std::size_t i = 0; i < c.runs.size(); ++i) {
      const std::string full = "me/r" + std::to_string(i);
      repos.push_back(repo(full));
      route_latest(server, full,
                   run(100 + static_cast<long long>(i), c.runs[i].status, c.runs[i].conclusion,
                       c.runs[i].updated, "b" + std::to_string(i), "w" + std::to_string(i)));
    }
    route_repos(server, repos);
    auto result = ci_stats::fetch("tok");
    EXPECT_EQ(result.repo, c.headline);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.branch, "b" + c.headline.substr(1));
    EXPECT_EQ(result.workflow, "w" + c.headline.substr(1));
    EXPECT_EQ(result.failing, c.failing);
    EXPECT_EQ(result.waiting, c.waiting);
  }
}

TEST(CiStats, FailureMessagesComeFromTheListingOnly) {
  const std::string long_body(200, 'z');
  const std::vector<std::pair<GitHubReply, std::string>> cases = {
      {{401, "{}"}, "token rejected (401)"},
      {{403, R"({"message":"Resource not accessible"})"},
       "forbidden (403): Resource not accessible"},
      {{403, "{}"}, "forbidden (403): "},
      {{503, long_body}, "http 503: " + long_body.substr(0, 120)},
  };
  for (const auto& [reply, message] : cases) {
    SCOPED_TRACE(message);
    GitHubServer server;
    server.route("/user/repos", reply);
    try {
      ci_stats::fetch("tok");
      ADD_FAILURE() << "no error";
    } catch (const ci_stats::CIError& e) {
      EXPECT_EQ(e.what(), message);
    }
    EXPECT_EQ(server.requests().size(), 1u);
  }

  GitHubServer server;
  try {
    ci_stats::fetch("");
    ADD_FAILURE() << "no error";
  } catch (const ci_stats::CIError& e) {
    EXPECT_STREQ(e.what(), "no token");
  }
  EXPECT_TRUE(server.requests().empty());

  testing::ScopedEnv env("TOLVO_GITHUB_API_URL", testing::closed_loopback_url());
  try {
    ci_stats::fetch("tok");
    ADD_FAILURE() << "no error";
  } catch (const ci_stats::CIError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("network: "));
  }
}

// --- the record fields and their cache -------------------------------------------------------

TEST(CiEnabled, FollowsTheEnabledScreens) {
  // A stored null is no screens, as the settings file reads it.
  const std::pair<Json, bool> cases[] = {
      {Json::object(), true},
      {Json{{"enabled_apps", nullptr}}, false},
      {Json{{"enabled_apps", {"usage", "ci"}}}, true},
      {Json{{"enabled_apps", {"usage", "github"}}}, false},
      {Json{{"enabled_apps", Json::array()}}, false},
  };
  for (const auto& [stored, on] : cases)
    EXPECT_EQ(_ci_enabled(settings_from_record(stored)), on) << stored;
}

class CiFields : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::gh::drain_log();
    route_repos(server, {repo("me/app")});
    route_latest(server, "me/app", run(7, "completed", "failure", "2024-01-01T00:00:00Z"));
  }
  Json cfg(const std::string& token) {
    return Json{{"github_token", token}, {"enabled_apps", {"ci", "github"}}};
  }
  Record fields(const std::string& token) {
    return _ci_fields(caches, settings_from_record(cfg(token)), runs);
  }
  std::size_t listings() const {
    std::size_t n = 0;
    for (const auto& p : server.paths()) n += p == "/user/repos";
    return n;
  }

  GitHubServer server;
  testing::gh::ManualClock clock{2'000'000.0};
  Json runs = "untouched";
  SourceCacheGroup group;
  SourceCaches caches{group};
};

TEST_F(CiFields, OffWithoutTokenOrCiScreen) {
  Json no_ci = cfg(testing::gh::fresh_token());
  no_ci["enabled_apps"] = {"github"};
  for (const Json& c : {Json::object(), cfg(""), no_ci}) {
    EXPECT_EQ(encode_record(_ci_fields(caches, settings_from_record(c), runs)), R"({"cie":false})");
    EXPECT_TRUE(runs.is_null());
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(testing::gh::drain_log().empty());
}

TEST_F(CiFields, KeysInOrderAndTheRunsOfTheSameEntry) {
  Record r = fields(testing::gh::fresh_token());
  EXPECT_EQ(encode_record(r),
            R"({"cie":true,"cis":"fail","cir":"app","cib":"main","ciw":"CI","cif":1,"ciq":0})");
  ASSERT_TRUE(runs.is_array());
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["repo"], "me/app");
  EXPECT_EQ(runs[0]["run_id"], 7);
  EXPECT_EQ(runs[0]["code"], "fail");
}

TEST_F(CiFields, AllRepositoriesSkippedShowsNone) {
  server.route("/repos/me/app/actions/runs", GitHubReply{404, R"({"message":"Not Found"})"});
  EXPECT_EQ(encode_record(fields(testing::gh::fresh_token())),
            R"({"cie":true,"cis":"none","cir":"","cib":"","ciw":"","cif":0,"ciq":0})");
  EXPECT_EQ(runs, Json::array());
}

TEST_F(CiFields, TextsAreCutByCharacters) {
  // 40 characters, each two bytes in UTF-8.
  std::string long_name;
  for (int i = 0; i < 40; ++i) long_name += "\xc3\xa9";
  const std::string branch(30, 'b'), workflow = "W" + std::string(29, 'w');
  route_repos(server, {Json{{"full_name", "me/x"}, {"name", long_name}}});
  route_latest(server, "me/x", run(1, "completed", "success", "t", branch, workflow));

  Record r = fields(testing::gh::fresh_token());
  EXPECT_EQ(r.ci_repo, long_name.substr(0, 27 * 2));
  EXPECT_EQ(r.ci_branch, branch.substr(0, 23));
  EXPECT_EQ(r.ci_workflow, workflow.substr(0, 27));
  EXPECT_EQ(runs[0]["name"], long_name) << "the cache keeps the whole text";
}

TEST_F(CiFields, ReusedBelowSixtySecondsWithTheSameRuns) {
  const auto token = testing::gh::fresh_token();
  Record first = fields(token);
  Json first_runs = runs;
  // The service moves on, but the cache is still fresh.
  route_latest(server, "me/app", run(8, "completed", "success", "2024-01-02T00:00:00Z"));
  clock.advance(59.5);
  EXPECT_EQ(fields(token), first);
  EXPECT_EQ(runs, first_runs);
  EXPECT_EQ(listings(), 1u);

  clock.advance(0.5);  // exactly 60 s
  EXPECT_EQ(fields(token).ci_status, "ok");
  EXPECT_EQ(runs[0]["run_id"], 8);
  EXPECT_EQ(listings(), 2u);
}

TEST_F(CiFields, NewTokenAndSettingsSaveFetchAtOnce) {
  const auto a = testing::gh::fresh_token(), b = testing::gh::fresh_token();
  fields(a);
  clock.advance(1);
  fields(b);
  EXPECT_EQ(listings(), 2u);
  clock.advance(1);
  group.force_refresh();
  fields(b);
  EXPECT_EQ(listings(), 3u);
}

TEST_F(CiFields, FailuresAreLoggedAndNotCached) {
  const auto good = testing::gh::fresh_token(), bad = testing::gh::fresh_token();
  fields(good);
  server.route("/user/repos", [&](const GitHubRequest& req) {
    if (req.header("Authorization") == "Bearer " + bad) return GitHubReply{401, "{}"};
    return GitHubReply{200, Json::array({repo("me/app")}).dump()};
  });
  for (int poll = 0; poll < 2; ++poll) {
    clock.advance(1);
    EXPECT_EQ(encode_record(fields(bad)), R"({"cie":false})");
    EXPECT_TRUE(runs.is_null());
  }
  auto lines = testing::gh::drain_log();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    EXPECT_THAT(line, HasSubstr("] CI fetch failed: token rejected (401)"));
    EXPECT_THAT(line, Not(HasSubstr(bad)));
  }
  // The earlier entry is still there, with its fetch time.
  clock.advance(1);
  EXPECT_EQ(fields(good).ci_status, "fail");
  EXPECT_EQ(listings(), 3u);
}

}  // namespace
}  // namespace tolvo
