#include "record/today.h"

#include <stdexcept>
#include <string>

#include "core/excerpt.h"
#include "core/log.h"
#include "logscan/claude_logs.h"
#include "platform_base/clock.h"
#include "sources/claude/remote_claude_logs.h"

namespace tolvo {

Record _today_fields(LogScanner& scanner, remote_claude_logs::TotalsCache& remote,
                     const Settings& cfg) {
  Aggregates agg = scanner.scan(default_claude_dir(), now());
  const std::vector<std::string>& names = cfg.remote_claude_hosts;
  if (!names.empty()) {
    // The hosts' merged raw totals join the local ones here, so the Today keys below are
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
  return to_payload_fields(agg);
}

}  // namespace tolvo
