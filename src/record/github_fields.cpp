#include "record/github_fields.h"

#include "core/log.h"
#include "core/source_cache.h"
#include "platform/clock.h"
#include "sources/github/github_api.h"
#include "sources/github/github_stats.h"

namespace tolvo {
namespace {

constexpr double _GH_CACHE_TTL = 300.0;

// Keyed by the token's hash; only successful fetches are stored, so a failing service is
// asked again on the next poll and stale counts are never shown after a failure.
SourceCache<github_stats::Counts> _gh_cache;

Record fields(bool enabled, long long issues, long long prs) {
  Record r = Record::object();
  r["ge"] = enabled;
  r["gi"] = issues;
  r["gp"] = prs;
  return r;
}

}  // namespace

Record _github_fields(const Json& cfg) {
  const std::string token = str_or(cfg, "github_token", "");
  if (token.empty()) return fields(false, 0, 0);

  const double t = now();
  const std::string h = github_api::token_hash(token);
  if (!_gh_cache.fresh(h, t, _GH_CACHE_TTL)) {
    try {
      _gh_cache.store(github_stats::fetch(token), h, t);
    } catch (const github_stats::GitHubError& e) {
      log(std::string("GitHub fetch failed: ") + e.what());
      return fields(false, 0, 0);
    }
  }
  return fields(true, _gh_cache.data->issues, _gh_cache.data->prs);
}

}  // namespace tolvo
