#pragma once

// Pieces shared by the log scan's translation units. Everything here mirrors what the
// aggregation script gets from Python for free (str.strip(), the json module's string rules,
// path handling), so both implementations agree byte for byte. Text decoding with replacement
// (core/utf8.h) and local time (core/time.h) come from the core; their default rules are
// Python's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/time.h"
#include "core/utf8.h"
#include "logscan/claude_logs.h"

namespace tolvo::claude_logs_internal {

// Length in bytes of a white-space character (as Python's str.isspace() sees it) that starts at
// s[i], or 0. `back` variant: of one that ends just before s[end].
std::size_t space_at(std::string_view s, std::size_t i);
std::size_t space_before(std::string_view s, std::size_t end);

// s without leading and trailing white space.
std::string_view strip_space(std::string_view s);

// Unescapes a JSON string body whose escapes are valid. A surrogate escape that does not form a
// pair becomes U+FFFD (Python keeps it as a lone surrogate; the script replaces it the same way).
std::string unescape_json_string(std::string_view body);

// True when `token` is a JSON number (Python json's grammar:
// -?(0|[1-9]\d*)(\.\d+)?([eE][-+]?\d+)?).
bool is_json_number(std::string_view token);

// Last component of a working directory, trailing separators ignored, cut to 24 characters.
std::string cwd_project(std::string_view cwd);

// Python's posixpath.dirname / basename.
std::string_view path_dirname(std::string_view p);
std::string_view path_basename(std::string_view p);

// The scan's own steps, named as the aggregation script names them.

// ISO-8601 date-time to seconds since the epoch: YYYY-MM-DD, any one separator character,
// HH:MM[:SS[.fraction]], optional offset ±HH:MM or ±HHMM ("Z" stands for +00:00). Without an
// offset the time is local. Anything else gives nullopt.
std::optional<double> _parse_timestamp(std::string_view ts);

// US dollars of one event. One-hour cache writes cost twice the input rate instead of
// `cache_write`.
double _line_cost(const TokenCounts& usage, const PriceRow& pricing);

// Short project name from the folder that holds a log file (-home-me-my-repo gives "repo"),
// at most 24 characters.
std::string _project_basename(std::string_view jsonl_path);

}  // namespace tolvo::claude_logs_internal
