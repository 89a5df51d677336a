#include "record/today.h"

#include "core/log.h"
#include "platform/clock.h"
#include "sources/claude/claude_logs.h"
#include "sources/claude/remote_claude_logs.h"

namespace tolvo {

Record _today_fields(LogScanner& scanner, const Json& cfg) {
  Aggregates agg = scanner.scan(default_claude_dir(), now());
  const Json* hosts = member(cfg, "remote_claude_hosts");
  if (hosts && hosts->is_array() && !hosts->empty()) {
    // The hosts' merged raw totals join the local ones here, so the Today keys below are
    // computed once over all machines.
    std::vector<std::string> names;
    for (const auto& h : *hosts) {
      if (h.is_string()) names.push_back(h.get<std::string>());
    }
    agg = merge(agg, remote_claude_logs::get_cached(names, std::nullopt,
                                                    remote_claude_logs::REFRESH_INTERVAL,
                                                    [](const std::string& line) { log(line); }));
  }
  return to_payload_fields(agg);
}

}  // namespace tolvo
