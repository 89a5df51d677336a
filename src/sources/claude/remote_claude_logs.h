#pragma once

// Today's numbers from Claude Code logs on other machines: the aggregation script runs on each
// ssh host (fed on standard input to the host's python3) and sends back its raw totals, which
// are merged and cached for a few minutes.

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "logscan/claude_logs.h"
#include "logscan/claude_reports.h"

namespace tolvo::remote_claude_logs {

inline constexpr double HOST_TIMEOUT = 12.0;
inline constexpr double REFRESH_INTERVAL = 300.0;
// A host's answer is a few kB of totals; past this cap it is no answer, and the ssh run ends.
inline constexpr std::size_t OUTPUT_CAP = 8 * 1024 * 1024;
// Of ssh's standard error only the end is kept: its last line is what a failure is logged with.
inline constexpr std::size_t STDERR_TAIL = 4 * 1024;
// ssh runs of one fan-out at a time; the other hosts wait for a free place. Each run spends most
// of its time waiting on the network, so a few in parallel keep a refresh short without a
// process per host.
inline constexpr std::size_t MAX_PARALLEL_SSH = 8;
// Hosts of one fan-out at most (a desk has a handful); the rest of a longer list is left out,
// with one log line. Queued behind MAX_PARALLEL_SSH places, this many hosts that each run into
// HOST_TIMEOUT hold up a refresh for under a minute.
inline constexpr std::size_t MAX_HOSTS = 32;

using LogFn = std::function<void(const std::string&)>;

// The hosts' merged totals as kept between polls by their owner (the record assembler).
// Thread-safe: callers that find the totals expired at the same time share one fan-out.
class TotalsCache {
 public:
  // The merged totals of the hosts, from the cache while it is younger than
  // `refresh_interval`, else from a fresh fan-out. A fan-out in which no host answers keeps
  // the previous totals.
  Aggregates get(const std::vector<std::string>& hosts, std::optional<double> now = std::nullopt,
                 double refresh_interval = REFRESH_INTERVAL, const LogFn& log = {});

 private:
  std::mutex lock_;
  std::optional<Aggregates> totals_;
  double at_ = 0.0;
  // Held for a whole fan-out, so that callers who find the totals expired at the same time
  // start one fan-out between them instead of one each.
  std::mutex fan_out_lock_;
};

// "N hosts past the first 32 left out: NAME, …" for a list longer than MAX_HOSTS, its names
// quoted and bounded; "" for a shorter list.
std::string hosts_left_out(const std::vector<std::string>& hosts);

// The first MAX_HOSTS hosts, MAX_PARALLEL_SSH at a time; the merged totals of those that
// answered, and whether any did. A host whose totals would take a token sum out of range is
// left out (logged).
std::pair<Aggregates, bool> fetch_all(const std::vector<std::string>& hosts, const LogFn& log,
                                      double host_timeout = HOST_TIMEOUT);

// The aggregation script run on one host as Today's numbers are fetched (ssh in batch mode,
// the script on python3's standard input) with `script_args` after "python3 -": its standard
// output when it ended well, else why not ("timed out after 12s", "failed — …").
struct HostRun {
  std::optional<std::string> out;
  std::string failure;
  bool stopped = false;  // the program is stopping
};
HostRun run_script_on_host(const std::string& host, const std::string& script_bytes,
                           const std::vector<std::string>& script_args,
                           double host_timeout = HOST_TIMEOUT);

// Per-day totals of each of the first MAX_HOSTS hosts between two dates ("YYYY-MM-DD",
// inclusive, checked by the caller), at most `max_parallel` hosts at a time; results in the
// order of `hosts`. A stop of the program kills the ssh runs in flight.
struct HostDaysResult {
  std::string host;
  std::optional<HostDays> days;  // nothing: the host failed, and `failure` says why
  std::string failure;
};
std::vector<HostDaysResult> fetch_days(const std::vector<std::string>& hosts,
                                       const std::optional<std::string>& since,
                                       const std::optional<std::string>& until,
                                       std::size_t max_parallel = MAX_PARALLEL_SSH,
                                       double host_timeout = HOST_TIMEOUT);

}  // namespace tolvo::remote_claude_logs
