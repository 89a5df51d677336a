#pragma once

#include "core/source_cache.h"
#include "sources/github/ci_stats.h"
#include "sources/github/copilot_stats.h"
#include "sources/github/github_stats.h"

namespace tolvo {

// The GitHub-side source caches of one record assembler, in one group, so that a settings save
// expires the four together.
struct SourceCaches {
  explicit SourceCaches(SourceCacheGroup& group)
      : gh_cache(group), ci_cache(group), cp_cache(group), cp_prem_cache(group) {}

  // Counts and CI status are keyed by the token's hash; only successful fetches are stored, so
  // a failing service is asked again on the next poll and stale data never shows after a
  // failure.
  SourceCache<github_stats::Counts> gh_cache;
  SourceCache<ci_stats::Result> ci_cache;
  // Seat: only successful reads (the 404 "off" included) are stored, so a failing read is
  // retried every poll. Credits: every result is stored, so a failing billing entity costs one
  // request per time-to-live. Both keyed by a hash of their inputs, never the token itself.
  SourceCache<copilot_stats::Seat> cp_cache;
  SourceCache<copilot_stats::Credits> cp_prem_cache;
};

}  // namespace tolvo
