#pragma once

// Open issues assigned to the user and open pull requests waiting on the user, counted with
// the search endpoint of the GitHub REST API.

#include <stdexcept>
#include <string>

namespace tolvo::github_stats {

inline constexpr const char* API_VERSION = "2022-11-28";

// The fetcher's only failure kind; its text is what the daemon logs.
class GitHubError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Counts {
  long long issues = 0;
  long long prs = 0;  // review requests plus assigned pull requests, not de-duplicated
  bool operator==(const Counts&) const = default;
};

// The three searches, in order; the first failure ends the fetch with no counts at all.
Counts fetch(const std::string& token);

}  // namespace tolvo::github_stats
