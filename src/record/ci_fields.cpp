#include "record/ci_fields.h"

#include "core/log.h"
#include "core/utf8.h"
#include "platform_base/clock.h"
#include "sources/github/github_api.h"

namespace tolvo {
namespace {

constexpr double CI_CACHE_TTL = 60.0;

Record disabled() {
  Record r = Record::object();
  r["cie"] = false;
  return r;
}

}  // namespace

bool _ci_enabled(const Settings& cfg) {
  return cfg.app_enabled("ci");
}

Record _ci_fields(SourceCaches& caches, const Settings& cfg, Json& runs) {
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
    log(std::string("CI fetch failed: ") + e.what());
    return disabled();
  }

  const ci_stats::Result& ci = *fetched;
  runs = ci_stats::runs_json(ci.runs);
  Record r = Record::object();
  r["cie"] = true;
  r["cis"] = ci.status;
  r["cir"] = cut_chars(ci.repo, 27);
  r["cib"] = cut_chars(ci.branch, 23);
  r["ciw"] = cut_chars(ci.workflow, 27);
  r["cif"] = ci.failing;
  r["ciq"] = ci.waiting;
  return r;
}

}  // namespace tolvo
