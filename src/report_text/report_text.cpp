/*
 * Turns a usage report into either one JSON document or an aligned text table. Both paths walk the
 * report's rows in the order given, skip models by the same test and add the report's own totals
 * rather than summing the rows again. The table path first collects column headings and rows of
 * finished strings, then passes them to one renderer that measures the cells before it prints, so
 * cells must be pushed in the order of the columns. JSON keeps names whole and gives times with
 * their UTC offset, where the table shortens both. Nothing is kept between calls.
 */
#include "report_text/report_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/excerpt.h"
#include "core/time.h"

namespace tolvo {
namespace {

// Drops the "claude-" prefix, then a final hyphen with eight digits: "claude-sonnet-4-20250514"
// becomes "sonnet-4". A name that is nothing but such a suffix stays, since the size must exceed
// 9, so the result is not emptied by the date rule.
std::string short_model(const std::string& model) {
  std::string s = model;
  if (s.rfind("claude-", 0) == 0) s.erase(0, 7);
  // A trailing date ("-20251001") says nothing a reader needs in a narrow column.
  if (s.size() > 9 && s[s.size() - 9] == '-' &&
      std::all_of(s.end() - 8, s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    s.resize(s.size() - 9);
  return s;
}

std::string local_time_text(double ts, bool with_offset) {
  // Rounds down, not toward zero: -0.5 belongs to second -1, where a bare cast would give 0.
  const std::time_t t = static_cast<std::time_t>(std::floor(ts));
  std::tm tm{};
  if (!local_calendar(t, tm)) return "";
  char buf[64];
  if (!with_offset) {
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min);
    return buf;
  }
  // The local calendar fields are read as if they were UTC; their distance from the real time is
  // the offset, in minutes. At half past five ahead of UTC the difference is 19800 s, so 330,
  // printed as +05:30.
  const long long offset =
      (utc_seconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec) -
       static_cast<long long>(t)) /
      60;
  // The sign is printed on its own, so the hours and minutes are taken from the absolute value:
  // -210 gives "-03:30", not a minus sign in both parts.
  const long long a = offset < 0 ? -offset : offset;
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d%c%02lld:%02lld", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, offset < 0 ? '-' : '+',
                a / 60, a % 60);
  return buf;
}

Json totals_json(const UsageTotals& t) {
  Json j = Json::object();
  put_totals(j, t);
  return j;
}

// Whether a model has a place in the lists of a report.
bool listed(const std::string& model, const UsageTotals& t) {
  // The placeholder is hidden only while its totals equal the default ones; if it ever carries a
  // figure it is listed, so the model lines still account for the row.
  return !(model == SYNTHETIC_MODEL && t == UsageTotals{});
}

// Names from the logs and from other machines in a table cell: a bounded run of characters
// that no terminal takes for a command.
constexpr std::size_t PROJECT_CHARS = 16;
constexpr std::size_t SESSION_CHARS = 8;
constexpr std::size_t MODEL_CHARS = 32;
constexpr std::size_t HOST_CHARS = 24;

struct Column {
  std::string head;
  bool right = true;
};

// A row of cells, or a line of free text (the models of the row above it).
struct TableRow {
  // An empty list marks a free text line: the renderer then prints `text` as it is.
  std::vector<std::string> cells;
  std::string text;
};

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx), so "└", three bytes long,
// counts as one. Padding by byte length would push the columns after it out of line.
std::size_t text_width(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// `cols` must not be empty, because `cols.size() - 1` is unsigned and would wrap.
// `rule_before_row` is an index into `rows`; an index past the end draws no second rule.
std::string render(const std::vector<Column>& cols, const std::vector<TableRow>& rows,
                   std::size_t rule_before_row) {
  std::vector<std::size_t> width(cols.size());
  for (std::size_t i = 0; i < cols.size(); ++i) width[i] = text_width(cols[i].head);
  // Free text lines have no cells and so don't widen a column, however long they are.
  for (const auto& r : rows)
    for (std::size_t i = 0; i < r.cells.size() && i < cols.size(); ++i)
      width[i] = std::max(width[i], text_width(r.cells[i]));
  // With six columns there are five gaps: widths adding up to 70 give 70 + 10 = 80 and keep two
  // spaces, while 71 falls back to one.
  std::size_t sum = 0;
  for (std::size_t w : width) sum += w;
  // Two spaces between columns where 80 columns allow it, else one.
  const std::size_t gap = sum + 2 * (cols.size() - 1) <= 80 ? 2 : 1;
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t i = 0; i < cols.size(); ++i) {
      // A row shorter than the column list is filled up with blank cells.
      const std::string cell = i < cells.size() ? cells[i] : "";
      const std::size_t pad = width[i] - std::min(width[i], text_width(cell));
      if (i > 0) out.append(gap, ' ');
      if (cols[i].right) {
        out.append(pad, ' ').append(cell);
      } else {
        out.append(cell).append(pad, ' ');
      }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out + "\n";
  };
  std::vector<std::string> heads;
  for (const auto& c : cols) heads.push_back(c.head);
  std::string out = line(heads);
  std::string rule;
  // The rule character takes several bytes, so it is appended once per column of width instead of
  // through a fill with a single char.
  for (std::size_t i = 0; i < sum + gap * (cols.size() - 1); ++i) rule += "─";
  out += rule + "\n";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r == rule_before_row) out += rule + "\n";
    out += rows[r].cells.empty() ? rows[r].text + "\n" : line(rows[r].cells);
  }
  return out;
}

// "1234567" → "1,234,567"
std::string grouped(std::string_view digits) {
  std::string out;
  // A comma goes in wherever the digits still to come are a multiple of three: for "1234567"
  // before index 1 (six left) and index 4 (three left). A sign would be counted as a digit, so
  // callers strip it first.
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

}  // namespace

Json report_json(const Report& report, bool breakdown) {
  const char* list_name = report.kind == ReportKind::DAILY     ? "daily"
                          : report.kind == ReportKind::MONTHLY ? "monthly"
                                                               : "sessions";
  Json rows = Json::array();
  for (const ReportRow& row : report.rows) {
    Json j = Json::object();
    switch (report.kind) {
      case ReportKind::DAILY:
        j["date"] = row.key;
        break;
      case ReportKind::MONTHLY:
        j["month"] = row.key;
        break;
      case ReportKind::SESSION:
        j["session"] = row.key;
        j["project"] = row.project;
        j["first"] = local_time_text(row.first, true);
        j["last"] = local_time_text(row.last, true);
        break;
    }
    put_totals(j, row.totals);
    Json models = Json::array();
    for (const auto& [model, t] : row.by_model)
      if (listed(model, t)) models.push_back(model);
    j["models"] = std::move(models);
    if (breakdown) {
      Json by_model = Json::array();
      for (const auto& [model, t] : row.by_model) {
        if (!listed(model, t)) continue;
        Json m = Json::object();
        m["model"] = model;
        put_totals(m, t);
        by_model.push_back(std::move(m));
      }
      j["by_model"] = std::move(by_model);
    }
    if (!report.machines.empty()) {
      Json by_host = Json::object();
      for (const std::string& m : report.machines) {
        // A machine with no entry for this row gets zero totals, so each row carries the same
        // machine keys.
        auto it = row.by_host.find(m);
        by_host[m] = totals_json(it == row.by_host.end() ? UsageTotals{} : it->second);
      }
      j["by_host"] = std::move(by_host);
    }
    rows.push_back(std::move(j));
  }
  Json totals = totals_json(report.totals);
  if (!report.machines.empty()) {
    Json by_host = Json::object();
    for (const std::string& m : report.machines) {
      auto it = report.totals_by_host.find(m);
      by_host[m] = totals_json(it == report.totals_by_host.end() ? UsageTotals{} : it->second);
    }
    totals["by_host"] = std::move(by_host);
  }
  Json doc = Json::object();
  doc[list_name] = std::move(rows);
  doc["totals"] = std::move(totals);
  return doc;
}

std::string thousands(long long n) {
  const std::string digits = std::to_string(n);
  // The sign is cut from the text instead of negating the number, which would overflow for the
  // smallest long long.
  return n < 0 ? "-" + grouped(std::string_view(digits).substr(1)) : grouped(digits);
}

std::string dollars(double usd) {
  if (!std::isfinite(usd)) return std::isnan(usd) ? "$nan" : usd < 0 ? "-$inf" : "$inf";
  // The largest double has 309 digits before the point.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.2f", std::fabs(usd));
  const std::string_view s = buf;
  const std::size_t dot = s.find('.');
  // The sign is decided after rounding: -0.004 prints as "$0.00", while -1234.5 prints as
  // "-$1,234.50".
  return std::string(usd < 0 && s != "0.00" ? "-" : "") + "$" + grouped(s.substr(0, dot)) +
         std::string(s.substr(dot));
}

std::string report_table(const Report& report, bool breakdown) {
  std::vector<Column> cols;
  const bool sessions = report.kind == ReportKind::SESSION;
  if (sessions) {
    cols = {{"Project", false}, {"Session", false}, {"First", false},
            {"Last", false},    {"Tokens", true},   {"Cost", true}};
  } else {
    cols = {{report.kind == ReportKind::DAILY ? "Date" : "Month", false},
            {"Input", true},
            {"Output", true},
            {"Cache write", true},
            {"Cache read", true},
            {"Total", true}};
    for (const std::string& m : report.machines) cols.push_back({excerpt(m, HOST_CHARS), true});
    cols.push_back({"Cost", true});
  }
  // Pushes the token figures in heading order: the total alone for sessions, otherwise all five.
  auto figures = [&](const UsageTotals& t, std::vector<std::string>& cells) {
    if (sessions) {
      cells.push_back(thousands(t.total));
    } else {
      for (long long n : {t.input, t.output, t.cache_write, t.cache_read, t.total})
        cells.push_back(thousands(n));
    }
  };
  // A null map leaves the machine cells blank, as on model lines, which have no split by machine;
  // a machine absent from a given map shows $0.00.
  auto machine_cells = [&](const std::map<std::string, UsageTotals>* by_host,
                           std::vector<std::string>& cells) {
    for (const std::string& m : report.machines) {
      if (!by_host) {
        cells.emplace_back();
        continue;
      }
      auto it = by_host->find(m);
      cells.push_back(dollars(it == by_host->end() ? 0.0 : it->second.cost));
    }
  };
  std::vector<TableRow> rows;
  for (const ReportRow& row : report.rows) {
    std::vector<std::string> cells;
    if (sessions) {
      cells = {excerpt(row.project, PROJECT_CHARS), excerpt(row.key, SESSION_CHARS),
               local_time_text(row.first, false), local_time_text(row.last, false)};
      // The last time repeats no more of the date than it must.
      if (cells[3].substr(0, 10) == cells[2].substr(0, 10)) cells[3] = cells[3].substr(11);
    } else {
      cells = {row.key};
    }
    figures(row.totals, cells);
    machine_cells(&row.by_host, cells);
    cells.push_back(dollars(row.totals.cost));
    rows.push_back({cells, ""});
    if (!breakdown) {
      // The models go on a line of their own: a column of them would not leave 80 columns.
      std::string models;
      for (const auto& [model, t] : row.by_model)
        if (listed(model, t))
          models += (models.empty() ? "  " : ", ") + excerpt(short_model(model), MODEL_CHARS);
      if (!models.empty()) rows.push_back({{}, models});
      continue;
    }
    for (const auto& [model, t] : row.by_model) {
      if (!listed(model, t)) continue;
      std::vector<std::string> sub = {"  └ " + excerpt(short_model(model), MODEL_CHARS)};
      // Blank cells stand in for Session, First and Last, so the figures land under Tokens.
      if (sessions) sub.resize(4);
      figures(t, sub);
      machine_cells(nullptr, sub);
      sub.push_back(dollars(t.cost));
      rows.push_back({sub, ""});
    }
  }
  // The totals row is pushed next and takes this index, which puts the rule right above it.
  const std::size_t rule_at = rows.size();
  std::vector<std::string> total = {"Total"};
  if (sessions) total.resize(4);
  figures(report.totals, total);
  machine_cells(&report.totals_by_host, total);
  total.push_back(dollars(report.totals.cost));
  rows.push_back({total, ""});
  return render(cols, rows, rule_at);
}

}  // namespace tolvo
