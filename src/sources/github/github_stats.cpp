/*
 * Counts open issues and pull requests through GitHub's issue search. fetch() runs three searches
 * one after another, each of which checks the status and then reads the total from the body;
 * CopilotError has no part here, as network and status failures are thrown as GitHubError.
 */
#include "sources/github/github_stats.h"

#include "core/json.h"
#include "core/json_input.h"
#include "sources/github/github_api.h"
#include "sources/github/github_stats_detail.h"

namespace tolvo::github_stats {

long long detail::_search_count(const std::string& token, const std::string& query) {
  HttpResponse response;
  try {
    // The total covers all matches whatever the page size, so one item per page keeps the answer
    // small.
    response =
        github_api::get(token, "/search/issues", {{"q", query}, {"per_page", "1"}}, API_VERSION);
  } catch (const HttpError& e) {
    throw GitHubError(github_api::network_failure(e));
  }
  if (auto failure = github_api::status_failure(response)) throw GitHubError(*failure);
  return count_from_body(response.body);
}

long long detail::count_from_body(const std::string& body) {
  const Json answer = parse_json(body);
  const Json* total = member(answer, "total_count");
  if (!total || total->is_null()) return 0;
  return to_int(*total);
}

Counts fetch(const std::string& token) {
  if (token.empty()) throw GitHubError("no token");
  Counts counts;
  counts.issues = detail::_search_count(token, "is:open is:issue assignee:@me");
  long long review_requested = detail::_search_count(token, "is:open is:pr review-requested:@me");
  long long assigned = detail::_search_count(token, "is:open is:pr assignee:@me");
  // A pull request found by both searches counts twice.
  counts.prs = review_requested + assigned;
  return counts;
}

}  // namespace tolvo::github_stats
