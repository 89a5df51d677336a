// Auto-focus fed the way record assembly feeds it: GitHub counts, then CI status with the run
// list of the same cache entry, against one loopback GitHub server and a moving clock.
#include <gtest/gtest.h>

#include "github_server.h"
#include "record/focus.h"
#include "record/record_internal.h"

namespace tolvo {
namespace {

using namespace detail;
using testing::GitHubReply;
using testing::GitHubRequest;

TEST(AutoFocusWithSources, FocusFollowsARunThatStartsFailing) {
  testing::GitHubServer server;
  testing::gh::ManualClock clock(3'000'000.0);
  int issues = 2;
  std::string conclusion;  // "" while the run is in progress
  server.route("/search/issues", [&](const GitHubRequest& req) {
    long long n = req.param("q") == "is:open is:issue assignee:@me" ? issues : 1;
    return GitHubReply{200, Json{{"total_count", n}}.dump()};
  });
  server.route("/user/repos", GitHubReply{200, R"([{"full_name":"me/app","name":"app"}])"});
  server.route("/repos/me/app/actions/runs", [&](const GitHubRequest&) {
    Json run = {{"id", 42},
                {"name", "CI"},
                {"head_branch", "main"},
                {"status", conclusion.empty() ? "in_progress" : "completed"},
                {"conclusion", conclusion.empty() ? Json(nullptr) : Json(conclusion)},
                {"updated_at", "2024-06-01T12:00:00Z"}};
    return GitHubReply{200, Json{{"workflow_runs", {run}}}.dump()};
  });

  // Baselines and caches as a fresh process has them.
  FocusState focus;
  SourceCacheGroup group;
  SourceCaches caches(group);
  const Json cfg = {{"github_token", testing::gh::fresh_token()},
                    {"enabled_apps", {"usage", "github", "ci"}}};
  auto poll = [&] {
    const Settings settings = settings_from_record(cfg);
    Record r = _github_fields(caches, settings);
    Json runs;
    add_members(r, _ci_fields(caches, settings, runs));
    auto fc = _detect_focus(focus, r, settings, runs);
    r.focus = fc;
    return r;
  };

  Record first = poll();
  EXPECT_EQ(encode_record(first), R"({"ge":true,"gi":2,"gp":2,"cie":true,"cis":"run","cir":"app",)"
                                  R"("cib":"main","ciw":"CI","cif":0,"ciq":0})");

  conclusion = "failure";
  clock.advance(30);  // CI still cached: the failure is not seen yet
  EXPECT_FALSE(poll().focus);
  clock.advance(30);
  Record failing = poll();
  EXPECT_EQ(failing.ci_status, "fail");
  EXPECT_EQ(failing.focus, "ci");
  clock.advance(60);
  EXPECT_FALSE(poll().focus) << "reported on one record only";

  issues = 3;
  clock.advance(240);  // counts cached for 300 s from the first poll
  EXPECT_EQ(poll().focus, "github");
}

}  // namespace
}  // namespace tolvo
