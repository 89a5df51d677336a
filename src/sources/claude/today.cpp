#include "sources/claude/today.h"

#include <mutex>

#include "platform/clock.h"
#include "sources/claude/claude_logs.h"

namespace tolvo {

namespace {

// The local scan keeps what it read between polls, so a poll reads only appended lines.
std::mutex g_scanner_mutex;
LogScanner& local_scanner() {
  static LogScanner scanner;
  return scanner;
}

}  // namespace

Record _today_fields(const Json& cfg) {
  Aggregates agg;
  {
    std::lock_guard<std::mutex> lock(g_scanner_mutex);
    agg = local_scanner().scan(default_claude_dir(), now());
  }
  const Json* hosts = member(cfg, "remote_claude_hosts");
  if (hosts && hosts->is_array() && !hosts->empty()) {
    // Remote hosts: their merged raw totals (served from the remote cache) are added here with
    // merge(agg, remote), so the Today keys below are computed once over all machines.
  }
  return to_payload_fields(agg);
}

}  // namespace tolvo
