#include "record/today.h"

#include <stdexcept>
#include <string>

#include "core/excerpt.h"
#include "core/log.h"
#include "platform_base/clock.h"
#include "record/record_internal.h"
#include "sources/claude/remote_claude_logs.h"

namespace tolvo {

Record today_fields(const TodayFigures& today) {
  Record r;
  r.cost_today = today.cost_today;
  r.cost_week = today.cost_week;
  r.opus_share = today.shares_today[0];
  r.sonnet_share = today.shares_today[1];
  r.haiku_share = today.shares_today[2];
  r.fable_share = today.shares_today[3];
  r.opus_share_week = today.shares_week[0];
  r.sonnet_share_week = today.shares_week[1];
  r.haiku_share_week = today.shares_week[2];
  r.fable_share_week = today.shares_week[3];
  r.cache_hit_percent = today.cache_hit_percent;
  r.tokens_today = today.tokens_today;
  r.sessions_today = today.sessions_today;
  r.project = today.latest_project;
  return r;
}

namespace detail {

Record today_from_logs(LogScanner& scanner, remote_claude_logs::TotalsCache& remote,
                       const Settings& cfg) {
  Aggregates agg = scanner.scan(default_claude_dir(), now());
  const std::vector<std::string>& names = cfg.remote_claude_hosts;
  if (!names.empty()) {
    // The hosts' merged raw totals join the local ones here, so the Today members below are
    // computed once over all machines.
    const Aggregates hosts = remote.get(names, std::nullopt, remote_claude_logs::REFRESH_INTERVAL,
                                        [](const std::string& line) { log(line); });
    try {
      agg = merge(agg, hosts);
    } catch (const std::overflow_error& e) {
      log(std::string("remote Claude logs: the hosts' totals left out — ") + e.what());
    }
  }
  // A note names a file below the logs folder, whose names come from outside.
  for (const std::string& note : scanner.last_stats().left_out) {
    log("Today stats: " + excerpt(note, PATH_EXCERPT_CHARS));
  }
  return today_fields(to_payload_fields(agg));
}

}  // namespace detail
}  // namespace tolvo
