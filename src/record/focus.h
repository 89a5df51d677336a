#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/json.h"
#include "core/record.h"
#include "settings/settings_table.h"

namespace tolvo {

// What auto-focus carries from one record to the next. A fresh value is the state of a fresh
// process.
struct FocusState {
  // Issue and PR counts of the previous record; unset until a record carries GitHub counts,
  // and unset again after one that doesn't, so a count that returns is never taken for a rise.
  struct FocusPrev {
    std::optional<long long> gh_issues;
    std::optional<long long> gh_prs;
  };
  // (run id, status code) of a repository's latest run.
  using RunSignature = std::pair<Json, Json>;

  FocusPrev focus_prev;
  // Per repository full name: the signature of its latest run at the previous record.
  std::map<std::string, RunSignature> ci_focus_prev;
};

// The screen the device is to switch to now ("ci" or "github"), from the record being built,
// the settings and the run list of the CI cache entry that produced the record's CI keys;
// moves the baselines in `state`.
std::optional<std::string> _detect_focus(FocusState& state, const Record& fields,
                                         const Settings& cfg, const Json& runs);

}  // namespace tolvo
