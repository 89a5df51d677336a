// The stages of the log scan that are not the scan itself: reading a log timestamp, naming a
// project, and adding totals of several machines.

#include <algorithm>
#include <stdexcept>
#include <string>

#include "core/numbers.h"
#include "core/time.h"
#include "logscan/claude_logs.h"
#include "logscan/claude_logs_internal.h"
#include "platform_base/clock.h"
#include "platform_base/paths.h"

namespace tolvo {

using namespace claude_logs_internal;

namespace {

// Relies on checked_add returning false when the sum does not fit; `what` then opens the message,
// as in "tokens_today out of range".
long long add_or_throw(long long a, long long b, const char* what) {
  long long out = 0;
  if (!checked_add(a, b, out)) throw std::overflow_error(std::string(what) + " out of range");
  return out;
}

}  // namespace

namespace claude_logs_internal {

std::optional<double> _parse_timestamp(std::string_view ts) {
  return parse_iso8601(ts, LOG_TIMESTAMP_GRAMMAR);
}

// Takes the last non-empty piece between dashes of the folder that holds the log:
// "/logs/-home-me-tolvo/s.jsonl" gives "tolvo", and so does a folder named "tolvo--".
std::string _project_basename(std::string_view jsonl_path) {
  // Owns the bytes that `folder` and `last` point into, so it has to live until the return copies
  // them out.
  const std::string path = repair_utf8(jsonl_path);
  const std::string_view folder = path_basename(path_dirname(path));
  std::string_view last;
  std::size_t i = 0;
  // A folder that ends in a dash brings `i` to its size: the piece there is empty and skipped, and
  // the next step ends the loop.
  while (i <= folder.size()) {
    std::size_t dash = folder.find('-', i);
    if (dash == std::string_view::npos) dash = folder.size();
    if (dash > i) last = folder.substr(i, dash - i);
    i = dash + 1;
  }
  // A folder of nothing but dashes has no piece to offer and is shown whole.
  return std::string(first_code_points(last.empty() ? folder : last, 24));
}

}  // namespace claude_logs_internal

std::uint64_t pair_digest(std::string_view pair) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : pair) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // Multiplying carries bits only upwards; the shifts bring the high half back down so that the
  // low bits depend on it too.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  // LoggedUsage uses 0 for a line without a pair, so a real digest of 0 becomes 1.
  return h == 0 ? 1 : h;
}

std::string default_claude_dir() {
  return home_dir() + "/.claude/projects";
}

Aggregates aggregate(const std::optional<std::string>& claude_dir, std::optional<double> now) {
  LogScanner scanner;
  // The parameter `now` hides the clock function, hence the qualified call.
  return scanner.scan(claude_dir ? *claude_dir : default_claude_dir(), now ? *now : tolvo::now());
}

Aggregates merge(const Aggregates& a, const Aggregates& b) {
  Aggregates out;
  out.cost_today = a.cost_today + b.cost_today;
  out.cost_week = a.cost_week + b.cost_week;
  out.tokens_today = add_or_throw(a.tokens_today, b.tokens_today, "tokens_today");
  out.cache_read_today = add_or_throw(a.cache_read_today, b.cache_read_today, "cache_read_today");
  out.cache_creation_today =
      add_or_throw(a.cache_creation_today, b.cache_creation_today, "cache_creation_today");
  out.input_today = add_or_throw(a.input_today, b.input_today, "input_today");
  // Keeps the order of `x` and appends names only `y` has: {opus 5, sonnet 2} with {sonnet 3,
  // other 1} gives {opus 5, sonnet 5, other 1}.
  auto merge_map = [](const FamilyTokens& x, const FamilyTokens& y) {
    FamilyTokens m = x;
    for (const auto& entry : y) {
      auto it =
          std::find_if(m.begin(), m.end(), [&](const auto& e) { return e.first == entry.first; });
      if (it == m.end())
        m.push_back(entry);
      else
        it->second = add_or_throw(it->second, entry.second, "model tokens");
    }
    return m;
  };
  out.by_model_today = merge_map(a.by_model_today, b.by_model_today);
  out.by_model_week = merge_map(a.by_model_week, b.by_model_week);
  // A union, not a sum: a session id present on both sides counts once.
  out.sessions_today = a.sessions_today;
  out.sessions_today.insert(b.sessions_today.begin(), b.sessions_today.end());
  // Name and time move together, so a further merge compares the right time.
  if (b.latest_project_ts > a.latest_project_ts) {
    out.latest_project = b.latest_project;
    out.latest_project_ts = b.latest_project_ts;
  } else {
    out.latest_project = a.latest_project;
    out.latest_project_ts = a.latest_project_ts;
  }
  return out;
}

}  // namespace tolvo
