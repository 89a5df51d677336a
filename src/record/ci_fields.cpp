/*
 * Turns the latest CI result, fetched through a cache keyed by the token's hash, into the CI
 * members of a record. No token, the app switched off and a CIError all give the same answer: CI
 * marked absent and a null run list.
 */
#include "core/log.h"
#include "core/utf8.h"
#include "platform_base/clock.h"
#include "record/record_internal.h"
#include "sources/github/github_api.h"

namespace tolvo {
namespace {

constexpr double CI_CACHE_TTL = 60.0;

Record disabled() {
  Record r;
  r.ci_present = false;
  return r;
}

}  // namespace

namespace detail {

bool _ci_enabled(const Settings& cfg) {
  return cfg.app_enabled("ci");
}

Record _ci_fields(SourceCaches& caches, const Settings& cfg, Json& runs) {
  // Cleared before the first return, so the caller never keeps a run list from elsewhere.
  runs = nullptr;
  const std::string& token = cfg.github_token;
  if (token.empty() || !_ci_enabled(cfg)) return disabled();

  const double t = now();
  const std::string h = github_api::token_hash(token);
  const ci_stats::Result* fetched = nullptr;
  try {
    fetched =
        &caches.ci_cache.get_or_fetch(h, t, CI_CACHE_TTL, [&] { return ci_stats::fetch(token); });
  } catch (const ci_stats::CIError& e) {
    // Exceptions of other types pass through and fail the whole build_payload call.
    log(std::string("CI fetch failed: ") + e.what());
    return disabled();
  }

  const ci_stats::Result& ci = *fetched;
  runs = ci_stats::runs_json(ci.runs);
  Record r;
  r.ci_present = true;
  r.ci_status = ci.status;
  r.ci_repo = cut_chars(ci.repo, 27);
  r.ci_branch = cut_chars(ci.branch, 23);
  r.ci_workflow = cut_chars(ci.workflow, 27);
  r.ci_failing = ci.failing;
  r.ci_waiting = ci.waiting;
  return r;
}

}  // namespace detail
}  // namespace tolvo
