#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/json.h"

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

}  // namespace tolvo
