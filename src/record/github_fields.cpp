/*
 * Reads the issue and PR counts through a cache keyed by the token's hash and returns them as
 * record members. Without a token, or after a GitHubError, both counts are 0 and GitHub is marked
 * absent, which makes the mood and focus rules drop their baselines.
 */
#include "core/log.h"
#include "platform_base/clock.h"
#include "record/record_internal.h"
#include "sources/github/github_api.h"

namespace tolvo {
namespace {

constexpr double GH_CACHE_TTL = 300.0;

Record fields(bool present, long long issues, long long prs) {
  Record r;
  r.github_present = present;
  r.issues = issues;
  r.prs = prs;
  return r;
}

}  // namespace

namespace detail {

Record _github_fields(SourceCaches& caches, const Settings& cfg) {
  const std::string& token = cfg.github_token;
  if (token.empty()) return fields(false, 0, 0);

  const double t = now();
  const std::string h = github_api::token_hash(token);
  try {
    const github_stats::Counts& counts = caches.gh_cache.get_or_fetch(
        h, t, GH_CACHE_TTL, [&] { return github_stats::fetch(token); });
    return fields(true, counts.issues, counts.prs);
  } catch (const github_stats::GitHubError& e) {
    log(std::string("GitHub fetch failed: ") + e.what());
    return fields(false, 0, 0);
  }
}

}  // namespace detail
}  // namespace tolvo
