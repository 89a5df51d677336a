#include "logscan/claude_reports.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/numbers.h"
#include "core/time.h"
#include "logscan/claude_logs.h"

namespace tolvo {
namespace {

// The (message id, request id) pairs already counted, as 64-bit fingerprints in one flat
// table: 8 bytes per response, whatever the size of its lines.
class SeenPairs {
 public:
  // Asks for the memory where insert(h) will look first (the table is far larger than the
  // processor's caches, and a pair's first look-up is a miss).
  void prefetch(std::uint64_t h) const {
#if defined(__GNUC__) || defined(__clang__)
    if (!slots_.empty()) __builtin_prefetch(&slots_[(h == 0 ? 1 : h) & (slots_.size() - 1)], 1);
#else
    (void)h;
#endif
  }

  // True when the pair is new (and is now remembered).
  bool insert(std::uint64_t h) {
    if (h == 0) h = 1;
    if ((used_ + 1) * 10 > slots_.size() * 7) grow();
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      if (slots_[i] == h) return false;
      if (slots_[i] == 0) {
        slots_[i] = h;
        ++used_;
        return true;
      }
    }
  }

 private:
  void grow() {
    std::vector<std::uint64_t> old = std::move(slots_);
    slots_.assign(old.empty() ? 4096 : old.size() * 2, 0);
    used_ = 0;
    for (std::uint64_t h : old)
      if (h != 0) insert(h);
  }
  std::vector<std::uint64_t> slots_;
  std::size_t used_ = 0;
};

std::string date_text(const std::tm& tm) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// Local midnight that starts a "YYYY-MM-DD" day (the day's noon is safe from any clock change).
double day_start(const std::string& date) {
  const int y = std::stoi(date.substr(0, 4)), m = std::stoi(date.substr(5, 2)),
            d = std::stoi(date.substr(8, 2));
  long long noon = 0;
  if (!local_to_seconds(y, m, d, 12, 0, 0, noon)) noon = utc_seconds(y, m, d, 12, 0, 0);
  return local_midnight(static_cast<double>(noon));
}

std::string next_date(const std::string& date) {
  int y = std::stoi(date.substr(0, 4)), m = std::stoi(date.substr(5, 2)),
      d = std::stoi(date.substr(8, 2)) + 1;
  if (d > days_in_month(y, m)) {
    d = 1;
    if (++m > 12) {
      m = 1;
      ++y;
    }
  }
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
  return buf;
}

// The local day of an instant, remembered for the run of lines that fall on the same day.
class LocalDays {
 public:
  const std::string& of(double ts) {
    if (!(ts >= start_ && ts < end_)) {
      start_ = local_midnight(ts);
      end_ = local_midnight(start_ + 36 * 3600.0);
      std::tm tm{};
      const double at = std::floor(std::max(ts, start_));
      if (!local_calendar(static_cast<std::time_t>(at), tm)) {
        const long long days = static_cast<long long>(std::floor(at / 86400.0));
        const std::time_t t = static_cast<std::time_t>(days * 86400);
        gmtime_utc(t, tm);
      }
      label_ = date_text(tm);
      if (!(end_ > start_)) end_ = start_ + 86400.0;
    }
    return label_;
  }

 private:
  static void gmtime_utc(std::time_t t, std::tm& tm) {
    // Days since the epoch to a civil date, for instants the C library cannot express.
    long long z = static_cast<long long>(t) / 86400 + 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long long mp = (5 * doy + 2) / 153;
    const long long d = doy - (153 * mp + 2) / 5 + 1;
    const long long m = mp < 10 ? mp + 3 : mp - 9;
    tm.tm_year = static_cast<int>(yoe + era * 400 + (m <= 2) - 1900);
    tm.tm_mon = static_cast<int>(m - 1);
    tm.tm_mday = static_cast<int>(d);
  }
  double start_ = 0.0, end_ = -1.0;
  std::string label_;
};

struct Bucket {
  UsageTotals totals;
  ModelTotals by_model;
  std::string project;
  double first = std::numeric_limits<double>::infinity();
  double last = -std::numeric_limits<double>::infinity();
  double project_ts = -std::numeric_limits<double>::infinity();
};

// A counted line waiting in the de-duplication window. The window's slots are used again and
// again, so that their texts keep their room.
struct Pending {
  double ts = 0.0;
  UsageTotals figures;
  std::string model, session, project;

  // The session and the project only when the rows are sessions: no other report reads them.
  void take(const LoggedUsage& u, bool with_session);
};

UsageTotals figures_of(const LoggedUsage& u) {
  UsageTotals t;
  t.input = u.tokens.input;
  t.output = u.tokens.output;
  t.cache_write = u.tokens.cache_creation;
  t.cache_read = u.tokens.cache_read;
  t.total = u.total;
  t.cost = u.cost;
  return t;
}

void Pending::take(const LoggedUsage& u, bool with_session) {
  ts = u.ts;
  figures = figures_of(u);
  if (u.model.empty()) {
    model.assign("unknown");
  } else {
    model.assign(u.model);
  }
  if (!with_session) return;
  session.assign(u.session);
  project.assign(u.project);
}

// Groups the counted lines into rows. The lines of one response (one pair) count once: the
// last of them supplies the figures, at the place where the pair was first met, as in the
// Today scan. The lines of a response follow each other in its file, so a short window per
// file settles them; a pair met again after it left the window (a conversation copied into a
// later file) is already counted and is passed over.
class Grouper {
 public:
  Grouper(ReportKind kind, double from, double to) : kind_(kind), from_(from), to_(to) {}

  void line(const LoggedUsage& u) {
    if (u.file_number != file_number_) {
      flush_all();
      file_number_ = u.file_number;
      file_.assign(u.file);
    }
    check(u);
    for (std::size_t k = 0; k < std::min<std::size_t>(u.digests_ahead.size(), AHEAD); ++k)
      seen_.prefetch(u.digests_ahead[k]);
    // Only the lines of the reported days take part, repeats included: a response's repeats
    // outside them neither count nor hide one inside.
    if (!in_range(u.ts)) return;
    const std::uint64_t pair = u.pair.empty() ? 0 : u.pair_digest;
    if (pair != 0) {
      // A pair is in the window at most once, and a free or undeduplicated slot holds 0.
      for (std::size_t i = 0; i < WINDOW; ++i) {
        if (pairs_[i] == pair) return window_[i].take(u, sessions());
      }
      if (!seen_.insert(pair)) return;
    }
    // The oldest line leaves a full window before the new one comes in: the order of
    // commits is that of the lines' first places.
    if (count_ == WINDOW) commit_oldest();
    const std::size_t at = (oldest_ + count_) % WINDOW;
    pairs_[at] = pair;
    window_[at].take(u, sessions());
    ++count_;
  }

  Report finish() {
    flush_all();
    Report r;
    r.kind = kind_;
    for (auto& [key, b] : buckets_) {
      ReportRow row;
      row.key = key;
      row.project = b.project;
      row.first = b.first;
      row.last = b.last;
      row.totals = b.totals;
      row.by_model = std::move(b.by_model);
      r.rows.push_back(std::move(row));
    }
    if (kind_ == ReportKind::SESSION) {
      std::stable_sort(r.rows.begin(), r.rows.end(),
                       [](const ReportRow& a, const ReportRow& b) { return a.first < b.first; });
    }
    r.totals = totals_;
    for (const auto& [file, n] : overflowed_) {
      r.left_out.push_back(file + ": " + std::to_string(n) + (n == 1 ? " line" : " lines") +
                           " left out — token sum out of range");
    }
    return r;
  }

 private:
  static constexpr std::size_t WINDOW = 64;
  static constexpr std::size_t AHEAD = 8;  // lines whose pairs are looked up early

  bool in_range(double ts) const { return ts >= from_ && ts < to_; }
  bool sessions() const { return kind_ == ReportKind::SESSION; }  // the rows are sessions

  void check(const LoggedUsage& u) const {
    using Scope = LoggedUsage::FaultScope;
    bool fails = false;
    switch (u.fault_scope) {
      case Scope::NONE:
        return;
      case Scope::ALWAYS:
        fails = true;
        break;
      case Scope::COUNTED:
      case Scope::SESSION:
        fails = in_range(u.ts);
        break;
      case Scope::PROJECT:
        fails = kind_ == ReportKind::SESSION && in_range(u.ts);
        break;
    }
    if (fails) throw LogScanError(std::string(u.file) + ": " + std::string(u.fault));
  }

  // The oldest line of the window leaves it and counts.
  void commit_oldest() {
    commit(window_[oldest_]);
    pairs_[oldest_] = 0;
    oldest_ = (oldest_ + 1) % WINDOW;
    --count_;
  }

  void flush_all() {
    while (count_ > 0) commit_oldest();
    oldest_ = 0;
  }

  void commit(const Pending& p) {
    if (!in_range(p.ts)) return;  // a repeat may have moved it out
    const std::string& day = sessions() ? p.session : days_.of(p.ts);
    const std::string_view key =
        kind_ == ReportKind::MONTHLY ? std::string_view(day).substr(0, 7) : std::string_view(day);
    // Lines in a row mostly fall in the same row and model as the one before: those two
    // look-ups are kept while they hold.
    bool new_bucket = false, new_model = false;
    if (!last_ || last_->first != key) {
      auto [at, added] = buckets_.try_emplace(std::string(key));
      last_ = &*at;
      new_bucket = added;
      last_model_ = nullptr;
    }
    Bucket& b = last_->second;
    if (!last_model_ || last_model_->first != p.model) {
      auto [at, added] = b.by_model.try_emplace(p.model);
      last_model_ = &*at;
      new_model = added;
    }
    // The line counts in its row, its row's model and the report's totals, or in none of them:
    // a line whose figures would take a sum out of range is left out, and its file named.
    UsageTotals row = b.totals, by_model = last_model_->second, all = totals_;
    if (!row.try_add(p.figures) || !by_model.try_add(p.figures) || !all.try_add(p.figures)) {
      ++overflowed_[file_];
      if (new_model) b.by_model.erase(p.model);
      if (new_bucket) buckets_.erase(std::string(key));
      if (new_model || new_bucket) last_model_ = nullptr;
      if (new_bucket) last_ = nullptr;
      return;
    }
    b.totals = row;
    last_model_->second = by_model;
    totals_ = all;
    if (sessions()) {
      if (p.ts > b.project_ts) {
        b.project_ts = p.ts;
        b.project = p.project;
      }
      b.first = std::min(b.first, p.ts);
      b.last = std::max(b.last, p.ts);
    }
  }

  ReportKind kind_;
  double from_, to_;
  std::size_t file_number_ = std::numeric_limits<std::size_t>::max();  // of the file below
  std::string file_;
  std::array<Pending, WINDOW> window_;
  std::array<std::uint64_t, WINDOW> pairs_{};  // the pair of each slot of the window, or 0
  std::size_t oldest_ = 0, count_ = 0;
  SeenPairs seen_;
  LocalDays days_;
  std::map<std::string, Bucket> buckets_;
  std::pair<const std::string, Bucket>* last_ = nullptr;             // the row of the last commit
  std::pair<const std::string, UsageTotals>* last_model_ = nullptr;  // its model there
  UsageTotals totals_;
  std::map<std::string, std::size_t> overflowed_;  // lines left out, by file
};

// Another machine's count: a whole number of tokens, never below zero.
long long json_count(const Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end()) return 0;
  if (!it->is_number_integer())
    throw std::invalid_argument(std::string(name) + " is not an integer");
  if (it->is_number_unsigned()) {
    if (it->get<std::uint64_t>() > static_cast<std::uint64_t>(LLONG_MAX))
      throw std::invalid_argument(std::string(name) + " is out of range");
    return static_cast<long long>(it->get<std::uint64_t>());
  }
  const long long n = it->get<long long>();
  if (n < 0) throw std::invalid_argument(std::string(name) + " is negative");
  return n;
}

UsageTotals totals_from_json(const Json& j) {
  if (!j.is_object()) throw std::invalid_argument("totals are not an object");
  UsageTotals t;
  t.input = json_count(j, "input_tokens");
  t.output = json_count(j, "output_tokens");
  t.cache_write = json_count(j, "cache_write_tokens");
  t.cache_read = json_count(j, "cache_read_tokens");
  t.total = json_count(j, "total_tokens");
  auto it = j.find("cost");
  if (it != j.end()) {
    if (!it->is_number()) throw std::invalid_argument("cost is not a number");
    t.cost = it->get<double>();
    if (!std::isfinite(t.cost)) throw std::invalid_argument("cost is not finite");
    if (t.cost < 0) throw std::invalid_argument("cost is negative");
  }
  return t;
}

}  // namespace

void UsageTotals::add(const UsageTotals& o) {
  if (!try_add(o)) throw std::overflow_error("token sum out of range");
}

bool UsageTotals::try_add(const UsageTotals& o) {
  UsageTotals sum;
  if (!checked_add(input, o.input, sum.input) || !checked_add(output, o.output, sum.output) ||
      !checked_add(cache_write, o.cache_write, sum.cache_write) ||
      !checked_add(cache_read, o.cache_read, sum.cache_read) ||
      !checked_add(total, o.total, sum.total))
    return false;
  sum.cost = cost + o.cost;
  *this = sum;
  return true;
}

void put_totals(Json& j, const UsageTotals& t) {
  j["input_tokens"] = t.input;
  j["output_tokens"] = t.output;
  j["cache_write_tokens"] = t.cache_write;
  j["cache_read_tokens"] = t.cache_read;
  j["total_tokens"] = t.total;
  j["cost"] = t.cost;
}

std::optional<std::string> parse_report_date(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  const int y = std::stoi(std::string(text.substr(0, 4)));
  const int m = std::stoi(std::string(text.substr(5, 2)));
  const int d = std::stoi(std::string(text.substr(8, 2)));
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> report_date_of(double t) {
  std::tm tm{};
  if (!std::isfinite(t) || !local_calendar(static_cast<std::time_t>(std::floor(t)), tm))
    return std::nullopt;
  const long long year = static_cast<long long>(tm.tm_year) + 1900;
  if (year < 1 || year > 9999) return std::nullopt;
  return date_text(tm);
}

Report build_report(const std::string& claude_dir, ReportKind kind, const ReportRange& range,
                    const ReportProgress& progress, const std::function<bool()>& stopped) {
  reload_time_zone();
  const double from =
      range.since ? day_start(*range.since) : -std::numeric_limits<double>::infinity();
  const double to = range.until && *range.until != "9999-12-31"
                        ? day_start(next_date(*range.until))
                        : std::numeric_limits<double>::infinity();
  Grouper grouper(kind, from, to);
  LogScanner scanner;
  if (stopped) scanner.stop_when(stopped);
  std::size_t files = 0;
  std::size_t current = std::numeric_limits<std::size_t>::max();
  scanner.each_line(claude_dir, [&](const LoggedUsage& u) {
    if (u.file_number != current) {
      current = u.file_number;
      ++files;
      if (progress) progress(files);
    }
    grouper.line(u);
  });
  return grouper.finish();
}

HostDays local_host_days(const Report& daily) {
  HostDays out;
  for (const ReportRow& row : daily.rows) out[row.key] = DayTotals{row.totals, row.by_model};
  return out;
}

Json host_days_to_json(const HostDays& days) {
  Json list = Json::array();
  for (const auto& [date, day] : days) {
    Json j = Json::object();
    j["date"] = date;
    put_totals(j, day.totals);
    Json models = Json::array();
    for (const auto& [model, t] : day.by_model) {
      Json m = Json::object();
      m["model"] = model;
      put_totals(m, t);
      models.push_back(std::move(m));
    }
    j["by_model"] = std::move(models);
    list.push_back(std::move(j));
  }
  Json doc = Json::object();
  doc["days"] = std::move(list);
  return doc;
}

HostDays host_days_from_json(const Json& doc) {
  if (!doc.is_object()) throw std::invalid_argument("expected a JSON object");
  auto it = doc.find("days");
  if (it == doc.end() || !it->is_array()) throw std::invalid_argument("no list of days");
  HostDays out;
  for (const Json& j : *it) {
    if (!j.is_object()) throw std::invalid_argument("a day is not an object");
    auto date = j.find("date");
    if (date == j.end() || !date->is_string() || !parse_report_date(date->get<std::string>()))
      throw std::invalid_argument("a day has no valid date");
    DayTotals day;
    day.totals = totals_from_json(j);
    if (auto models = j.find("by_model"); models != j.end()) {
      if (!models->is_array()) throw std::invalid_argument("by_model is not a list");
      for (const Json& m : *models) {
        if (!m.is_object() || !m.contains("model") || !m["model"].is_string())
          throw std::invalid_argument("a model entry has no model");
        day.by_model[m["model"].get<std::string>()].add(totals_from_json(m));
      }
    }
    DayTotals& into = out[date->get<std::string>()];
    into.totals.add(day.totals);
    for (const auto& [model, t] : day.by_model) into.by_model[model].add(t);
  }
  return out;
}

std::size_t drop_days_outside(HostDays& days, const ReportRange& range) {
  // "YYYY-MM-DD" texts sort as their dates do.
  return std::erase_if(days, [&](const auto& day) {
    return (range.since && day.first < *range.since) || (range.until && day.first > *range.until);
  });
}

std::vector<std::string> add_hosts(Report& report,
                                   const std::vector<std::pair<std::string, HostDays>>& hosts) {
  if (report.kind == ReportKind::SESSION)
    throw std::invalid_argument("other machines add to daily and monthly reports only");
  std::map<std::string, ReportRow> rows;
  for (ReportRow& row : report.rows) {
    row.by_host["local"] = row.totals;
    rows.emplace(row.key, std::move(row));
  }
  report.machines = {"local"};
  report.totals_by_host.clear();
  report.totals_by_host["local"] = report.totals;
  std::vector<std::string> left_out;
  for (const auto& [host, days] : hosts) {
    // A host counts whole or not at all: its figures go into copies, kept when every sum fits.
    std::map<std::string, ReportRow> with_host = rows;
    UsageTotals host_total, totals = report.totals;
    try {
      for (const auto& [date, day] : days) {
        const std::string key = report.kind == ReportKind::MONTHLY ? date.substr(0, 7) : date;
        ReportRow& row = with_host[key];
        row.key = key;
        row.totals.add(day.totals);
        for (const auto& [model, t] : day.by_model) row.by_model[model].add(t);
        row.by_host[host].add(day.totals);
        host_total.add(day.totals);
        totals.add(day.totals);
      }
    } catch (const std::overflow_error&) {
      left_out.push_back(host);
      continue;
    }
    rows = std::move(with_host);
    report.totals = totals;
    report.machines.push_back(host);
    report.totals_by_host[host] = host_total;
  }
  report.rows.clear();
  for (auto& [key, row] : rows) {
    for (const std::string& m : report.machines) row.by_host[m];  // every machine, zero or not
    report.rows.push_back(std::move(row));
  }
  return left_out;
}

}  // namespace tolvo
