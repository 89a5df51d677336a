/*
 * Decides whether a new record should switch the screen: to "github" when the PR or issue count
 * rose, to "ci" when a repository's latest run changed to a status the settings react to. Each
 * check compares the record with its baseline in FocusState and then replaces that baseline, so a
 * change counts once.
 */
#include "record/focus.h"

#include <set>

#include "record/record_internal.h"

namespace tolvo {
namespace {

// A missing key reads as null, so signatures can be compared without special cases.
Json part_of(const Json& run, const char* key) {
  const Json* v = member(run, key);
  return v ? *v : Json(nullptr);
}

bool github_rise(FocusState::FocusPrev& prev, const Record& fields) {
  if (!fields.github_present.value_or(false)) {
    prev = {};
    return false;
  }
  const long long issues = fields.issues.value_or(0);
  const long long prs = fields.prs.value_or(0);
  bool rise = false;
  if (prev.gh_issues && prev.gh_prs) {
    // One rising count is enough even if the other falls: issues from 3 to 2 with PRs from 1 to 2
    // is a rise.
    rise = prs > *prev.gh_prs || issues > *prev.gh_issues;
  }
  prev = {issues, prs};
  return rise;
}

struct CiFlags {
  bool action = false;
  bool fail = false;
  bool success = false;
};

CiFlags ci_transitions(std::map<std::string, FocusState::RunSignature>& prev_runs,
                       const Record& fields, const Json& runs) {
  CiFlags flags;
  if (!fields.ci_present.value_or(false)) {
    prev_runs.clear();
    return flags;
  }
  std::set<std::string> seen;
  if (runs.is_array()) {
    for (const Json& run : runs) {
      const Json repo_value = part_of(run, "repo");
      const std::string repo = repo_value.is_string() ? repo_value.get<std::string>() : "";
      seen.insert(repo);
      FocusState::RunSignature signature{part_of(run, "run_id"), part_of(run, "code")};
      auto it = prev_runs.find(repo);
      // A new run id with the same code also differs, so a second failing run in a row raises
      // `fail` again. A repository seen for the first time just gets its baseline.
      if (it != prev_runs.end() && it->second != signature) {
        const Json& code = signature.second;
        if (code == "fail") flags.fail = true;
        if (code == "ok") flags.success = true;
        if (code == "wait") flags.action = true;
      }
      prev_runs[repo] = std::move(signature);
    }
  }
  // Forgets repositories that left the list; one that returns starts over without a transition.
  std::erase_if(prev_runs, [&](const auto& entry) { return !seen.count(entry.first); });
  return flags;
}

}  // namespace

namespace detail {

std::optional<std::string> _detect_focus(FocusState& state, const Record& fields,
                                         const Settings& cfg, const Json& runs) {
  // Both baselines move on every record before deciding, so a transition whose trigger is off
  // is consumed rather than reported later.
  const bool rise = github_rise(state.focus_prev, fields);
  const CiFlags ci = ci_transitions(state.ci_focus_prev, fields, runs);

  // The order is the priority: a waiting run beats a GitHub rise, which beats failed and then
  // successful runs.
  if (ci.action && cfg.ci_focus_action) return "ci";
  if (rise) return "github";
  if (ci.fail && cfg.ci_focus_fail) return "ci";
  if (ci.success && cfg.ci_focus_success) return "ci";
  return std::nullopt;
}

}  // namespace detail
}  // namespace tolvo
