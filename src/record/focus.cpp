#include "record/focus.h"

#include <map>
#include <set>
#include <utility>

namespace tolvo {
namespace {

// Issue and PR counts of the previous record; unset until a record carries GitHub counts, and
// unset again after one that doesn't, so a count that returns is never taken for a rise.
struct FocusPrev {
  std::optional<long long> gh_issues;
  std::optional<long long> gh_prs;
};
FocusPrev _focus_prev;

// Per repository full name: (run id, status code) of its latest run at the previous record.
using RunSignature = std::pair<Json, Json>;
std::map<std::string, RunSignature> _ci_focus_prev;

long long count_of(const Record& fields, const char* key) {
  const Json* v = member(fields, key);
  return v && !v->is_null() ? to_int(*v) : 0;
}

Json part_of(const Json& run, const char* key) {
  const Json* v = member(run, key);
  return v ? *v : Json(nullptr);
}

bool github_rise(const Record& fields) {
  if (!bool_or(fields, "ge", false)) {
    _focus_prev = {};
    return false;
  }
  const long long issues = count_of(fields, "gi");
  const long long prs = count_of(fields, "gp");
  bool rise = false;
  if (_focus_prev.gh_issues && _focus_prev.gh_prs) {
    rise = prs > *_focus_prev.gh_prs || issues > *_focus_prev.gh_issues;
  }
  _focus_prev = {issues, prs};
  return rise;
}

struct CiFlags {
  bool action = false;
  bool fail = false;
  bool success = false;
};

CiFlags ci_transitions(const Record& fields, const Json& runs) {
  CiFlags flags;
  if (!bool_or(fields, "cie", false)) {
    _ci_focus_prev.clear();
    return flags;
  }
  std::set<std::string> seen;
  if (runs.is_array()) {
    for (const Json& run : runs) {
      const Json repo_value = part_of(run, "repo");
      const std::string repo = repo_value.is_string() ? repo_value.get<std::string>() : "";
      seen.insert(repo);
      RunSignature signature{part_of(run, "run_id"), part_of(run, "code")};
      auto it = _ci_focus_prev.find(repo);
      if (it != _ci_focus_prev.end() && it->second != signature) {
        const Json& code = signature.second;
        if (code == "fail") flags.fail = true;
        if (code == "ok") flags.success = true;
        if (code == "wait") flags.action = true;
      }
      _ci_focus_prev[repo] = std::move(signature);
    }
  }
  std::erase_if(_ci_focus_prev, [&](const auto& entry) { return !seen.count(entry.first); });
  return flags;
}

}  // namespace

std::optional<std::string> _detect_focus(const Record& fields, const Json& cfg, const Json& runs) {
  // Both baselines move on every record before deciding, so a transition whose trigger is off
  // is consumed rather than reported later.
  const bool rise = github_rise(fields);
  const CiFlags ci = ci_transitions(fields, runs);

  if (ci.action && bool_or(cfg, "ci_focus_action", true)) return "ci";
  if (rise) return "github";
  if (ci.fail && bool_or(cfg, "ci_focus_fail", true)) return "ci";
  if (ci.success && bool_or(cfg, "ci_focus_success", false)) return "ci";
  return std::nullopt;
}

}  // namespace tolvo
