#pragma once

// Reports over the whole history of the session logs: one row per local day, per calendar
// month or per conversation, each line priced and de-duplicated as the Today scan does it.
// Other machines add their per-day totals (`HostDays`, what the aggregation script prints with
// "--days") to the day and month rows. The reports as text are report_text/report_text.h.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace tolvo {

enum class ReportKind { DAILY, MONTHLY, SESSION };

struct UsageTotals {
  long long input = 0;
  long long output = 0;
  long long cache_write = 0;
  long long cache_read = 0;
  long long total = 0;
  double cost = 0.0;
  // Throws std::overflow_error when a token sum leaves the 64-bit range.
  void add(const UsageTotals& other);
  // The same without the throw: false, and nothing changed, when a sum would leave the range.
  bool try_add(const UsageTotals& other);
  bool operator==(const UsageTotals&) const = default;
};

using ModelTotals = std::map<std::string, UsageTotals>;  // by model identifier

struct ReportRow {
  std::string key;      // "YYYY-MM-DD", "YYYY-MM" or the conversation's id
  std::string project;  // conversations only
  double first = 0.0;   // conversations only: times of the first and last counted line
  double last = 0.0;
  UsageTotals totals;
  ModelTotals by_model;
  std::map<std::string, UsageTotals> by_host;  // filled when other machines take part
};

struct Report {
  ReportKind kind = ReportKind::DAILY;
  std::vector<ReportRow> rows;  // by key; conversations by their first time
  UsageTotals totals;
  std::vector<std::string> machines;  // "local" and each host that answered, when hosts are asked
  std::map<std::string, UsageTotals> totals_by_host;
  // What could not be added without a token sum leaving the 64-bit range, one text per file
  // ("FILE: N lines left out — token sum out of range"); the rest of the report stands.
  std::vector<std::string> left_out;
};

// A calendar date as "YYYY-MM-DD" when `text` is one (a real date of the years 1–9999).
std::optional<std::string> parse_report_date(std::string_view text);

// The local date ("YYYY-MM-DD") of an instant; nothing outside the years 1–9999, which no date
// of a report can name.
std::optional<std::string> report_date_of(double t);

struct ReportRange {
  std::optional<std::string> since;  // "YYYY-MM-DD", inclusive local days
  std::optional<std::string> until;
};

// Called now and then while the logs are read, with the number of files begun so far.
using ReportProgress = std::function<void(std::size_t files)>;

// The report of the logs below `claude_dir`. Throws LogScanError on a malformed member of a
// counted line (as the Today scan does) and std::system_error when a file cannot be read; once
// `stopped` is true the read ends with LogScanStopped (LogScanner::stop_when).
Report build_report(const std::string& claude_dir, ReportKind kind, const ReportRange& range,
                    const ReportProgress& progress = {}, const std::function<bool()>& stopped = {});

// One machine's totals per local day ("YYYY-MM-DD"), with their split by model.
struct DayTotals {
  UsageTotals totals;
  ModelTotals by_model;
};
using HostDays = std::map<std::string, DayTotals>;

// The per-day totals of the local logs, in the form another machine sends them.
HostDays local_host_days(const Report& daily);

// The aggregation script's "--days" output and its reader; the reader throws
// std::invalid_argument for anything of another shape.
Json host_days_to_json(const HostDays& days);
HostDays host_days_from_json(const Json& doc);

// The six members of a set of totals, "input_tokens" to "cost", added to the object `j` in
// that order: a day and a model in the "--days" output, and every set of figures of the JSON
// report (report_text/report_text.h).
void put_totals(Json& j, const UsageTotals& t);

// Removes the days before `range.since` and after `range.until`; the number removed.
std::size_t drop_days_outside(HostDays& days, const ReportRange& range);

// Adds the machines to a daily or monthly report: every row gets a `by_host` entry per machine
// ("local" first), rows that only a host has are added, and the totals grow by the hosts'. A
// host whose figures would take a token sum out of the 64-bit range is left out whole; the
// names of those hosts are returned.
std::vector<std::string> add_hosts(Report& report,
                                   const std::vector<std::pair<std::string, HostDays>>& hosts);

}  // namespace tolvo
