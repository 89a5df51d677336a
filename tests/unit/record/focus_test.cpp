#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "record/focus.h"
#include "record/record_internal.h"
#include "settings/settings_table.h"

namespace tolvo {
namespace {

using detail::_detect_focus;
using Counts = std::optional<std::pair<int, int>>;  // (gi, gp); none: ge false
using Runs = std::optional<Json>;                   // none: cie false

// `name` is the part after the slash, "a" for "me/a"; without a slash it is the whole text. The id
// is JSON so that a run can have a null one.
Json latest(const std::string& repo, Json run_id, const std::string& code) {
  return Json{{"repo", repo},     {"name", repo.substr(repo.find('/') + 1)},
              {"run_id", run_id}, {"branch", "main"},
              {"workflow", "CI"}, {"updated_at", ""},
              {"code", code}};
}

// One record and its expected focus. Empty braces for `counts` or `runs` mean that this source
// gave nothing, which differs from an empty run list. Without `cfg` the default triggers apply:
// failure and approval on, success off.
struct Step {
  Counts counts;
  Runs runs;
  std::optional<std::string> expect;
  Json cfg = Json::object();
};

struct Scenario {
  const char* what;
  std::vector<Step> steps;
};

Record record(const Step& s) {
  Record r;
  r.github_present = s.counts.has_value();
  r.issues = s.counts ? s.counts->first : 0;
  r.prs = s.counts ? s.counts->second : 0;
  r.ci_present = s.runs.has_value();
  return r;
}

// Each scenario starts from the baselines of a fresh process.
void play(const Scenario& sc) {
  SCOPED_TRACE(sc.what);
  FocusState state;
  for (std::size_t i = 0; i < sc.steps.size(); ++i) {
    const Step& s = sc.steps[i];
    // Null for a failed CI read, in step with `cie` false; an empty array would be a successful
    // read without runs.
    Json runs = s.runs ? *s.runs : Json(nullptr);
    EXPECT_EQ(_detect_focus(state, record(s), settings_from_record(s.cfg), runs), s.expect)
        << "record " << i + 1;
  }
}

const std::optional<std::string> kNone = std::nullopt;
const std::optional<std::string> kCi = "ci";
const std::optional<std::string> kGitHub = "github";

Json one(const std::string& repo, Json id, const std::string& code) {
  return Json::array({latest(repo, std::move(id), code)});
}
// The default ids keep both runs the same from step to step, so that only a change of code counts
// as a transition.
Json two(const std::string& code_a, const std::string& code_b, int id_a = 1, int id_b = 2) {
  return Json::array({latest("me/a", id_a, code_a), latest("me/b", id_b, code_b)});
}

// Issues and PRs are compared each on its own, not as a sum: from (4, 1) to (3, 2) the total stays
// 5, yet the PR rise takes the focus. After a record without counts the old baseline is gone, so a
// return at (9, 9) is silent and (10, 9) then reports.
TEST(AutoFocus, GitHubCounts) {
  const std::vector<Scenario> scenarios = {
      {"the first record never focuses",
       {{{{5, 5}}, one("me/a", 1, "wait"), kNone}, {{{5, 5}}, one("me/a", 1, "wait"), kNone}}},
      {"an issue rise", {{{{3, 1}}, {}, kNone}, {{{4, 1}}, {}, kGitHub}, {{{4, 1}}, {}, kNone}}},
      {"an issue fall with a PR rise", {{{{4, 1}}, {}, kNone}, {{{3, 2}}, {}, kGitHub}}},
      {"a fall alone", {{{{4, 2}}, {}, kNone}, {{{3, 1}}, {}, kNone}, {{{3, 1}}, {}, kNone}}},
      {"a record without counts or CI clears the baselines",
       {{{{3, 1}}, one("me/a", 1, "run"), kNone},
        {{}, {}, kNone},
        {{{4, 1}}, one("me/a", 1, "fail"), kNone}}},
      {"counts that return after a failed read only set the baseline",
       {{{{3, 1}}, {}, kNone}, {{}, {}, kNone}, {{{9, 9}}, {}, kNone}, {{{10, 9}}, {}, kGitHub}}},
  };
  for (const auto& sc : scenarios) play(sc);
}

// A transition is a new code under the same id, or a new id. A run first seen as failed under a
// new id therefore reports, while the same id and code again do not. A repository that was absent
// from the record before has no baseline and is silent once, as "me/b" is with run 9, which
// reports when it moves on to "wait".
TEST(AutoFocus, CiTransitions) {
  // Each object changes one trigger and leaves the others at their defaults.
  const Json fail_off = {{"ci_focus_fail", false}};
  const Json success_on = {{"ci_focus_success", true}};
  const Json action_off = {{"ci_focus_action", false}};
  // A step that switches a trigger off still moves the baseline. In the scenario of the consumed
  // transition, the failure passes under `fail_off`, and the third record, with the trigger on
  // again, stays silent because nothing has changed since.
  const std::vector<Scenario> scenarios = {
      {"a run that fails under the same id",
       {{{}, one("me/a", 1, "run"), kNone}, {{}, one("me/a", 1, "fail"), kCi}}},
      {"a success, off by default",
       {{{}, one("me/a", 1, "run"), kNone}, {{}, one("me/a", 1, "ok"), kNone}}},
      {"a success with its setting on",
       {{{}, one("me/a", 1, "run"), kNone}, {{}, one("me/a", 1, "ok"), kCi, success_on}}},
      {"a newer run still running, which then fails",
       {{{}, one("me/a", 1, "ok"), kNone},
        {{}, one("me/a", 2, "run"), kNone},
        {{}, one("me/a", 2, "run"), kNone},
        {{}, one("me/a", 2, "fail"), kCi}}},
      {"a newer run that failed straight away",
       {{{}, one("me/a", 1, "fail"), kNone}, {{}, one("me/a", 2, "fail"), kCi}}},
      {"a run without id that moves on",
       {{{}, one("me/a", nullptr, "run"), kNone}, {{}, one("me/a", nullptr, "fail"), kCi}}},
      {"runs reused from the cache report nothing",
       {{{}, one("me/a", 1, "fail"), kNone},
        {{}, one("me/a", 1, "fail"), kNone},
        {{}, one("me/a", 1, "fail"), kNone}}},
      {"one fails, one succeeds", {{{}, two("run", "run"), kNone}, {{}, two("fail", "ok"), kCi}}},
      {"the same with only the success trigger",
       {{{}, two("run", "run"), kNone},
        {{}, two("fail", "ok"), kCi, Json{{"ci_focus_fail", false}, {"ci_focus_success", true}}}}},
      {"a transition whose trigger is off is consumed",
       {{{}, one("me/a", 1, "run"), kNone},
        {{}, one("me/a", 1, "fail"), kNone, fail_off},
        {{}, one("me/a", 1, "fail"), kNone}}},
      {"a repository that returns to the list only sets its baseline",
       {{{}, two("ok", "ok"), kNone},
        {{}, one("me/a", 1, "ok"), kNone},
        {{}, two("ok", "fail", 1, 9), kNone},
        {{}, two("ok", "wait", 1, 9), kCi}}},
      {"a failed CI read in between",
       {{{}, one("me/a", 1, "run"), kNone},
        {{}, {}, kNone},
        {{}, one("me/a", 1, "fail"), kNone},
        {{}, one("me/a", 2, "fail"), kCi}}},
      {"waiting for approval",
       {{{}, one("me/a", 1, "run"), kNone}, {{}, one("me/a", 1, "wait"), kCi}}},
      {"waiting for approval with its trigger off",
       {{{}, one("me/a", 1, "run"), kNone}, {{}, one("me/a", 1, "wait"), kNone, action_off}}},
      {"an empty run list, then a first run",
       {{{}, Json::array(), kNone}, {{}, one("me/a", 1, "fail"), kNone}}},
  };
  for (const auto& sc : scenarios) play(sc);
}

// Both sources change in the same record here, which shows their rank: approval first, then a
// GitHub rise, then a failure. Approval and failure both give "ci", so each is set against a rise,
// where the answer tells which one won. The last scenario repeats the failure with unchanged
// counts, to show that the rise alone had held it back.
TEST(AutoFocus, DecisionOrder) {
  const std::vector<Scenario> scenarios = {
      {"an approval beats a GitHub rise",
       {{{{1, 1}}, one("me/a", 1, "run"), kNone}, {{{2, 1}}, one("me/a", 1, "wait"), kCi}}},
      {"without the approval trigger the rise wins",
       {{{{1, 1}}, one("me/a", 1, "run"), kNone},
        {{{2, 1}}, one("me/a", 1, "wait"), kGitHub, Json{{"ci_focus_action", false}}}}},
      {"a rise beats a failure",
       {{{{1, 1}}, one("me/a", 1, "run"), kNone}, {{{1, 2}}, one("me/a", 1, "fail"), kGitHub}}},
      {"a failure without a rise",
       {{{{1, 1}}, one("me/a", 1, "run"), kNone}, {{{1, 1}}, one("me/a", 1, "fail"), kCi}}},
  };
  for (const auto& sc : scenarios) play(sc);
}

}  // namespace
}  // namespace tolvo
