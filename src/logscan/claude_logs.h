#pragma once

// Today's and this week's Claude Code spend, condensed from the session logs below
// ~/.claude/projects. Two stages, because percentages cannot be added across machines:
// `aggregate` yields raw totals, `merge` adds totals together, and `to_payload_fields` turns
// the final totals into the Today keys of the device record, once.
//
// The same scan exists as the Python script assets/claude_logs.py that remote hosts run; its
// raw layout (`aggregate_to_dict`) is the wire format between the two, and `tolvo-stats`
// prints byte for byte what the script prints.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/stopped.h"

namespace tolvo {

// US dollars per million tokens.
struct PriceRow {
  std::string_view name;
  double in;
  double out;
  double cache_write;
  double cache_read;
  bool operator==(const PriceRow&) const = default;
};

extern const std::array<PriceRow, 13> PRICING;

// Tokens per model family, in insertion order ("opus", "sonnet", "haiku", "fable", "other" for a
// fresh map; a received raw layout may add other names after them).
using FamilyTokens = std::vector<std::pair<std::string, long long>>;
FamilyTokens fresh_family_tokens();

struct Aggregates {
  double cost_today = 0.0;
  double cost_week = 0.0;
  long long tokens_today = 0;
  long long cache_read_today = 0;
  long long cache_creation_today = 0;
  long long input_today = 0;
  FamilyTokens by_model_today = fresh_family_tokens();
  FamilyTokens by_model_week = fresh_family_tokens();
  std::set<std::string> sessions_today;  // byte order of UTF-8 = code point order
  std::string latest_project;
  double latest_project_ts = 0.0;
  bool operator==(const Aggregates&) const = default;
};

// A log line of a shape the scan does not guard against (a `message` that is no object, a
// token count that is no integer, …) ends the whole scan with this error.
class LogScanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A scan that a stop cut short (LogScanner::stop_when); no failure of the logs.
class LogScanStopped : public std::runtime_error, public Stopped {
 public:
  using std::runtime_error::runtime_error;
};

// The four token counts of one event, and how many of the cache-creation tokens were written
// with a one-hour lifetime (0 when the line does not say; counted up to `cache_creation`).
struct TokenCounts {
  long long input = 0;
  long long output = 0;
  long long cache_creation = 0;
  long long cache_read = 0;
  long long cache_creation_1h = 0;
};

// (family, price row). Substring tests on the lower-cased identifier; see PRICING for the rows.
std::pair<std::string, PriceRow> classify_model(std::string_view model);

// ~/.claude/projects
std::string default_claude_dir();

// A fresh scan of every *.jsonl file below `claude_dir` (default `default_claude_dir()`) at
// time `now` (default: the current time). Throws LogScanError on a malformed member and
// std::system_error when an opened file cannot be read.
Aggregates aggregate(const std::optional<std::string>& claude_dir = std::nullopt,
                     std::optional<double> now = std::nullopt);

// The Today numbers as the device shows them: costs rounded (today to 3 decimals, the week to
// 2), whole-percent shares per model family and of cache reads, today's tokens and sessions and
// the latest project.
struct TodayFigures {
  double cost_today = 0.0;
  double cost_week = 0.0;
  std::array<long long, 4> shares_today{};  // opus, sonnet, haiku, fable
  std::array<long long, 4> shares_week{};
  long long cache_hit_percent = 0;
  long long tokens_today = 0;
  long long sessions_today = 0;
  std::string latest_project;
  bool operator==(const TodayFigures&) const = default;
};

// The Today numbers of a set of totals. Throws std::overflow_error for totals the record cannot
// carry (a cost that is no finite number, a share beyond the 64-bit range), which only a host's
// raw layout can hold.
TodayFigures to_payload_fields(const Aggregates& agg);

// The sum of two sets of totals; on equal project times the first argument's project wins.
// Throws std::overflow_error when a token sum leaves the 64-bit range.
Aggregates merge(const Aggregates& a, const Aggregates& b);

// The raw layout (unrounded totals, sessions as a sorted array) and its reader. The reader
// throws std::invalid_argument for a member it cannot convert.
Json aggregate_to_dict(const Aggregates& agg);
Aggregates aggregate_from_dict(const Json& d);

// The names record assembly knows these stages by.
inline Aggregates aggregate_today_stats(const std::optional<std::string>& claude_dir = std::nullopt,
                                        std::optional<double> now = std::nullopt) {
  return aggregate(claude_dir, now);
}
inline Aggregates merge_aggregates(const Aggregates& a, const Aggregates& b) {
  return merge(a, b);
}
inline TodayFigures today_payload_fields(const Aggregates& agg) {
  return to_payload_fields(agg);
}

// JSON as the aggregation script prints it: two-space indent, ASCII with \uXXXX escapes,
// numbers in the shortest form that reads back, one trailing "\n".
std::string dump_script_json(const Json& value);

// One counted line of the session logs, read as the Today scan reads it. The texts are valid
// only during the call that hands the line over.
// A 64-bit digest of a (message id, request id) pair, never 0: what a report remembers of a
// response it has counted.
std::uint64_t pair_digest(std::string_view pair);

struct LoggedUsage {
  double ts = 0.0;
  double cost = 0.0;  // costUSD, or priced from the tokens
  TokenCounts tokens;
  long long total = 0;
  std::string_view model;         // identifier; empty when the line names none
  std::string_view pair;          // message id + request id; empty: never a repeat
  std::uint64_t pair_digest = 0;  // pair_digest(pair) when `pair` is not empty, else 0
  // The pair digests of the lines that follow this one in its file, as far as the scan has
  // them at hand (0 for a line without a pair): a hint for looking them up early.
  std::span<const std::uint64_t> digests_ahead;
  std::string_view session;  // sessionId, else the file's name without ".jsonl"
  std::string_view project;  // last component of cwd, else the name made from the file's folder
  std::string_view file;
  std::size_t file_number = 0;  // the file's place in the order of the pass, from 0
  // A malformed member (its text in `fault`) and from when on it ends a scan: always, once the
  // line is counted at all, once its conversation counts, once its project is shown.
  enum class FaultScope : std::uint8_t { NONE, ALWAYS, COUNTED, SESSION, PROJECT };
  FaultScope fault_scope = FaultScope::NONE;
  std::string_view fault;
};

// The scan with memory: per-file results are kept between calls, keyed by the file's identity,
// size and modification time, so a poll parses only what was appended since the last one.
// Every result (and every error) is exactly what `aggregate` would give for the same folder
// and time. Not thread-safe: one scanner per thread.
class LogScanner {
 public:
  struct Stats {
    std::size_t files_seen = 0;      // *.jsonl files inside the week window
    std::size_t files_parsed = 0;    // of which (partly) read by the last scan
    std::uint64_t bytes_parsed = 0;  // bytes read by the last scan
    std::size_t records = 0;         // counted lines held in memory
    bool reused_result = false;      // the last scan changed nothing and reused its result
    const char* parser = "";         // the JSON kernel in use
    unsigned threads = 1;            // threads that read files (1: the calling one alone)
    std::size_t buffer_bytes = 0;    // memory the scanner's line buffers keep between scans
    // Files with lines the last combination left out because a token sum would have left the
    // 64-bit range ("PATH: N lines left out — token sum out of range"), each note only when the
    // combination before had not given it already; empty when the result was reused.
    std::vector<std::string> left_out;
  };

  // Lines longer than this many bytes are skipped unread, as lines that are no JSON are: no line
  // Claude Code writes comes near it, and reading one would hold its size in memory.
  static constexpr std::size_t MAX_LINE = std::size_t{8} << 20;

  LogScanner();
  ~LogScanner();
  LogScanner(const LogScanner&) = delete;
  LogScanner& operator=(const LogScanner&) = delete;

  Aggregates scan(const std::string& claude_dir, double now);
  const Stats& last_stats() const;

  // Every counted line of every *.jsonl file below `claude_dir`, whatever its age: files in the
  // byte order of their paths (the order in which `scan` adds them up), lines in file order.
  // Lines are handed on as they are read, so memory does not grow with the logs. Throws
  // std::system_error when an opened file cannot be read.
  void each_line(const std::string& claude_dir, const std::function<void(const LoggedUsage&)>& fn);

  // The threads that read the files of a full pass (each_line, and a scan's files met for the
  // first time, two or more of them); the default is one per processor the program may run on,
  // up to a cap (TOLVO_SCAN_THREADS sets another count). 1: everything on the calling thread. A
  // poll that reads what was appended to files already known stays on the calling thread.
  void use_threads(unsigned threads);

  // `stopped` is looked at after each chunk read and several times a second while the scan
  // waits for its threads; once it is true the scan ends with LogScanStopped, every thread of
  // it joined. A scan cut short keeps nothing half read.
  void stop_when(std::function<bool()> stopped);

  // Tests: runs `hook` with a file's path after the folder was listed, right before the file is
  // opened, where a writer may swap the file for something else. With more than one thread it
  // runs on the thread that reads the file.
  void before_open_for_testing(std::function<void(const std::string& path)> hook);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tolvo
