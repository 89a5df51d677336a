#pragma once

// The pieces of a fan-out to the hosts, for remote_claude_logs.cpp and its tests only.

#include <optional>
#include <string>

#include "sources/claude/remote_claude_logs.h"

namespace tolvo::remote_claude_logs::detail {

// One host's totals, or nothing on a handled failure (logged).
std::optional<Aggregates> _fetch_host(const std::string& host, const std::string& script_bytes,
                                      const LogFn& log, double host_timeout = HOST_TIMEOUT);

// Where the aggregation script lies: the installed resource folder, or the build tree.
std::string _resolve_script_path();

}  // namespace tolvo::remote_claude_logs::detail
