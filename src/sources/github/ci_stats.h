#pragma once

// GitHub Actions status of the user's most recently pushed repositories: the latest workflow
// run of each, one headline run and the counts of failing and waiting repositories.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"
#include "platform/http.h"

namespace tolvo::ci_stats {

inline constexpr const char* API_VERSION = "2022-11-28";

// The fetcher's only failure kind; its text is what the daemon logs.
class CIError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The latest run of one repository.
struct Run {
  std::string repo;  // full name, owner/name
  std::string name;  // short name
  Json run_id;       // the run's numeric id, or null when the service gave none
  std::string branch;
  std::string workflow;
  std::string updated_at;  // ISO-8601 UTC text as sent, "" when missing
  std::string code;        // "ok", "fail", "run", "wait" or "none"
};

struct Result {
  bool ok = true;
  std::string status = "none";  // code of the headline run
  std::string repo;             // short name of the headline run's repository
  std::string branch;
  std::string workflow;
  long long failing = 0;
  long long waiting = 0;
  std::vector<Run> runs;  // in listing order
};

// Lists up to `max_repos` repositories (most recently pushed first) and reads the latest run
// of each. Only the listing can fail the fetch; a repository whose runs cannot be read is left
// out.
Result fetch(const std::string& token, int max_repos = 8);

// The run records as the ordered maps auto-focus reads (repo, name, run_id, branch, workflow,
// updated_at, code).
Json runs_json(const std::vector<Run>& runs);

}  // namespace tolvo::ci_stats
