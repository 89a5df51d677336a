/*
 * Turns model names, timestamps and token counts into priced usage totals, and carries those
 * totals between the Aggregates struct, a short-keyed record and a raw JSON object. The first
 * functions each judge a single value: its price row, its time, its cost or its project name.
 * aggregate has a LogScanner produce totals for a folder, merge adds two sets of them, and
 * to_payload_fields reduces one set to rounded costs and percentages. aggregate_to_dict and
 * aggregate_from_dict use the same keys, so a new total has to be added to both and to merge.
 * Integer sums and conversions that leave the range of long long throw instead of wrapping.
 */
#include "sources/claude/claude_logs.h"

#include "core/rounding.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "platform/clock.h"
#include "platform/paths.h"
#include "sources/claude/claude_logs_internal.h"

namespace tolvo {

using namespace claude_logs_internal;

// Prices are per million tokens, since _line_cost divides by 1,000,000. In each row the third
// price is 1.25 times the first and the fourth is a tenth of it.
const std::array<PriceRow, 10> PRICING = {{
    {"opus-5", 5.0, 25.0, 6.25, 0.5},
    {"sonnet-5", 3.0, 15.0, 3.75, 0.3},
    {"fable-5", 10.0, 50.0, 12.5, 1.0},
    {"mythos-5", 10.0, 50.0, 12.5, 1.0},
    {"opus-4", 5.0, 25.0, 6.25, 0.5},
    {"sonnet-4", 3.0, 15.0, 3.75, 0.3},
    {"haiku-4", 1.0, 5.0, 1.25, 0.1},
    {"opus-3", 15.0, 75.0, 18.75, 1.5},
    {"sonnet-3", 3.0, 15.0, 3.75, 0.3},
    {"haiku-3", 0.8, 4.0, 1.0, 0.08},
}};

namespace {

// Looks a row up by its exact name. classify_model passes fixed names that must stay in PRICING;
// renaming a row in one place only makes this throw.
const PriceRow& row(std::string_view name) {
  for (const auto& r : PRICING)
    if (r.name == name) return r;
  throw std::logic_error("no price row " + std::string(name));
}

// Lower case as Python's str.lower() sees it, as far as the classification tests can tell:
// only two characters outside ASCII lower-case to something with an ASCII letter in it.
std::string lower_for_tests(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    // The call moves i past the character, so start to i spans its bytes, and characters without a
    // rule of their own are copied unchanged. "haiku" spelt with the Kelvin sign still comes out
    // as plain "haiku".
    std::uint32_t cp = next_code_point(s, i);
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
    } else if (cp == 0x212A) {  // KELVIN SIGN
      out += 'k';
    } else if (cp == 0x0130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE
      // The result is an i followed by the combining dot U+0307, so "HAİKU" does not match
      // "haiku": the dot stands between the i and the k.
      out += "i\xCC\x87";
    } else {
      out.append(s.substr(start, i - start));
    }
  }
  return out;
}

bool has(const std::string& s, const char* needle) {
  return s.find(needle) != std::string::npos;
}

long long family_value(const FamilyTokens& m, std::string_view family) {
  for (const auto& [k, v] : m)
    if (k == family) return v;
  return 0;
}

// Signed overflow is undefined in C++, so the builtin detects it; `what` names the total in the
// error.
long long checked_add(long long a, long long b, const char* what) {
  long long out;
  if (__builtin_add_overflow(a, b, &out))
    throw std::overflow_error(std::string(what) + " out of range");
  return out;
}

// Reads exactly n digits at `at`. Both a text that ends too early and a character that is not a
// digit give -1, which lies below every range the callers accept.
int digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    char c = s[at + k];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// The month must already be within 1 to 12, as it indexes the table; _parse_timestamp checks it
// first.
int days_in_month(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : d[m - 1];
}

}  // namespace

FamilyTokens fresh_family_tokens() {
  return {{"opus", 0}, {"sonnet", 0}, {"haiku", 0}, {"fable", 0}, {"other", 0}};
}

// The family is searched for first, then the generation, with "-5" before "-4". "claude-opus-4-5"
// contains both and takes the opus-5 row, whose prices equal those of opus-4. A name with neither
// mark, such as "claude-3-opus", falls to the oldest row. Empty and unknown names count as "other"
// at sonnet-5 prices.
std::pair<std::string, PriceRow> classify_model(std::string_view model) {
  if (model.empty()) return {"other", row("sonnet-5")};
  const std::string m = lower_for_tests(model);
  if (has(m, "opus")) {
    if (has(m, "-5")) return {"opus", row("opus-5")};
    if (has(m, "-4")) return {"opus", row("opus-4")};
    return {"opus", row("opus-3")};
  }
  if (has(m, "sonnet")) {
    if (has(m, "-5")) return {"sonnet", row("sonnet-5")};
    if (has(m, "-4")) return {"sonnet", row("sonnet-4")};
    return {"sonnet", row("sonnet-3")};
  }
  if (has(m, "haiku")) return {"haiku", has(m, "-4") ? row("haiku-4") : row("haiku-3")};
  if (has(m, "fable")) return {"fable", row("fable-5")};
  // Mythos tokens are counted in the fable family, though the model has a price row of its own.
  if (has(m, "mythos")) return {"fable", row("mythos-5")};
  return {"other", row("sonnet-5")};
}

// Seconds since the epoch for a date with a time, or nullopt when any part does not fit.
// "2025-01-02T03:04:05.5Z" gives 1735787045.5. A date alone, hour 24 and second 60 are refused,
// and a time without an offset is read as local time.
std::optional<double> _parse_timestamp(std::string_view ts) {
  if (ts.empty()) return std::nullopt;
  std::string s;
  s.reserve(ts.size() + 8);
  // Writing Z as a zero offset lets the offset branch below handle UTC as well.
  for (char c : ts) {
    if (c == 'Z')
      s += "+00:00";
    else
      s += c;
  }
  // YYYY-MM-DD
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  // The order of these tests matters: a day of at least 1 proves that the text has ten characters,
  // so s[4] and s[7] are only read within bounds.
  if (year < 1 || month < 1 || month > 12 || day < 1 || s[4] != '-' || s[7] != '-') return {};
  if (day > days_in_month(year, month)) return {};
  if (s.size() <= 10) return {};
  // One separator character, whatever it is.
  std::size_t i = 10;
  // Stepping over a whole code point puts the hour in the right place even after a separator of
  // several bytes.
  next_code_point(s, i);
  // HH:MM[:SS[.fraction]]
  const int hour = digits(s, i, 2), minute = digits(s, i + 3, 2);
  if (hour < 0 || hour > 23 || minute < 0 || minute > 59 || i + 2 >= s.size() || s[i + 2] != ':')
    return {};
  i += 5;
  int second = 0;
  long long micros = 0;
  if (i < s.size() && s[i] == ':') {
    second = digits(s, i + 1, 2);
    if (second < 0 || second > 59) return {};
    i += 3;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // At least one digit must follow the point. Missing places count as zero: ".5" gives 500000
      // microseconds, and ".1234567" gives 123456.
      std::size_t start = i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
      if (i == start) return {};
      // Microsecond resolution; further digits are cut off.
      for (std::size_t k = 0; k < 6; ++k)
        micros = micros * 10 + (start + k < i ? s[start + k] - '0' : 0);
    }
  }
  // Optional offset ±HH:MM or ±HHMM.
  bool has_offset = false;
  long long offset = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i] == '-' ? -1 : 1;
    const int oh = digits(s, i + 1, 2);
    std::size_t m_at = i + 3;
    if (m_at < s.size() && s[m_at] == ':') ++m_at;
    const int om = digits(s, m_at, 2);
    if (oh < 0 || oh > 23 || om < 0 || om > 59) return {};
    i = m_at + 2;
    has_offset = true;
    // "+05:30" gives 19800 seconds. It is subtracted below, because a clock ahead of UTC shows a
    // later time than UTC does at the same moment.
    offset = sign * (oh * 3600LL + om * 60LL);
  }
  // Text left over after the time or offset makes the whole timestamp invalid.
  if (i != s.size()) return {};

  long long secs;
  if (has_offset) {
    secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           hour * 3600LL + minute * 60LL + second - offset;
  } else {
    // Local time; the first and last years of the calendar are refused, as the probing around
    // them leaves the calendar.
    if (year <= 1 || year >= 9999) return {};
    if (!local_to_seconds(year, month, day, hour, minute, second, secs)) return {};
  }
  // The sum stays in integers until this one conversion. With four-digit years it reaches about
  // 2.5e17 at most, well inside long long.
  return micros_to_seconds(secs * 1000000LL + micros);
}

// At 3.0 for input and 15.0 for output, 1000 input and 500 output tokens sum to 10500, which gives
// 0.0105. Dividing once at the end keeps the rounding to a single place.
double _line_cost(const TokenCounts& u, const PriceRow& p) {
  double sum = static_cast<double>(u.input) * p.in;
  sum = sum + static_cast<double>(u.output) * p.out;
  sum = sum + static_cast<double>(u.cache_creation) * p.cache_write;
  sum = sum + static_cast<double>(u.cache_read) * p.cache_read;
  return sum / 1000000.0;
}

// The last non-empty piece between dashes of the folder that holds the file:
// "/logs/-home-me-my-app/s.jsonl" gives "app". A folder name made only of dashes is kept whole.
// The path is repaired first because the cut to 24 code points needs well-formed UTF-8, and the
// views point into that repaired copy.
std::string _project_basename(std::string_view jsonl_path) {
  const std::string path = repair_utf8(jsonl_path);
  const std::string_view folder = path_basename(path_dirname(path));
  std::string_view last;
  std::size_t i = 0;
  while (i <= folder.size()) {
    std::size_t dash = folder.find('-', i);
    if (dash == std::string_view::npos) dash = folder.size();
    if (dash > i) last = folder.substr(i, dash - i);
    i = dash + 1;
  }
  return std::string(first_code_points(last.empty() ? folder : last, 24));
}

std::string default_claude_dir() {
  return home_dir() + "/.claude/projects";
}

// Each call uses a new scanner, so no scanner state is kept between calls. The qualified
// tolvo::now() is needed because the parameter hides the function's name.
Aggregates aggregate(const std::optional<std::string>& claude_dir, std::optional<double> now) {
  LogScanner scanner;
  return scanner.scan(claude_dir ? *claude_dir : default_claude_dir(), now ? *now : tolvo::now());
}

namespace {

// A whole percentage for the record. Totals read from a host's raw layout may hold any values
// (negative counts, "nan" costs); what the wire cannot carry fails the Today keys, not the
// whole record at encoding time.
long long record_percent(double x) {
  // The limit lies just below 2^63, about 9.223e18, so the rounded value still fits long long.
  if (!std::isfinite(x) || std::fabs(x) >= 9.2e18)
    throw std::overflow_error("Today share out of range");
  return round_half_even(x);
}

double record_cost(double x, int places) {
  if (!std::isfinite(x)) throw std::overflow_error("Today cost is not a finite number");
  return round_places(x, places);
}

}  // namespace

Record to_payload_fields(const Aggregates& agg) {
  auto shares = [](const FamilyTokens& m) {
    // The sum is 128 bits wide because several long long counts could overflow it. It includes
    // "other", which has no share of its own: 300 opus, 100 sonnet and 100 other give 60 and 20
    // percent. A sum of zero or less leaves all shares at 0, and as each is rounded separately
    // they need not add up to 100.
    __int128 counted = 0;
    for (const auto& [k, v] : m) counted += v;
    std::array<long long, 4> out{};
    if (counted > 0) {
      const char* names[] = {"opus", "sonnet", "haiku", "fable"};
      for (int k = 0; k < 4; ++k)
        out[k] = record_percent(100.0 * static_cast<double>(family_value(m, names[k])) /
                                static_cast<double>(counted));
    }
    return out;
  };
  const auto today = shares(agg.by_model_today);
  const auto week = shares(agg.by_model_week);
  // Cache reads as a share of all input-side tokens: 800 read, 100 written to the cache and 100
  // plain input give 80. Casting the first operand widens the whole sum to 128 bits.
  const __int128 denominator =
      static_cast<__int128>(agg.input_today) + agg.cache_creation_today + agg.cache_read_today;
  const long long ch = denominator != 0
                           ? record_percent(100.0 * static_cast<double>(agg.cache_read_today) /
                                            static_cast<double>(denominator))
                           : 0;
  Record r = Record::object();
  r["c"] = record_cost(agg.cost_today, 3);
  r["cw"] = record_cost(agg.cost_week, 2);
  r["mo"] = today[0];
  r["ms"] = today[1];
  r["mh"] = today[2];
  r["mf"] = today[3];
  r["mow"] = week[0];
  r["msw"] = week[1];
  r["mhw"] = week[2];
  r["mfw"] = week[3];
  r["ch"] = ch;
  r["tk"] = agg.tokens_today;
  r["se"] = static_cast<long long>(agg.sessions_today.size());
  r["pj"] = agg.latest_project;
  return r;
}

// Adds costs and token counts, and unites the session ids, so a session present in both inputs
// counts once. A token total that overflows throws and no result is returned.
Aggregates merge(const Aggregates& a, const Aggregates& b) {
  Aggregates out;
  out.cost_today = a.cost_today + b.cost_today;
  out.cost_week = a.cost_week + b.cost_week;
  out.tokens_today = checked_add(a.tokens_today, b.tokens_today, "tokens_today");
  out.cache_read_today = checked_add(a.cache_read_today, b.cache_read_today, "cache_read_today");
  out.cache_creation_today =
      checked_add(a.cache_creation_today, b.cache_creation_today, "cache_creation_today");
  out.input_today = checked_add(a.input_today, b.input_today, "input_today");
  auto merge_map = [](const FamilyTokens& x, const FamilyTokens& y) {
    FamilyTokens m = x;
    for (const auto& entry : y) {
      auto it =
          std::find_if(m.begin(), m.end(), [&](const auto& e) { return e.first == entry.first; });
      // A family known only to the second map is appended with its count, so the first map's order
      // is kept.
      if (it == m.end())
        m.push_back(entry);
      else
        it->second = checked_add(it->second, entry.second, "model tokens");
    }
    return m;
  };
  out.by_model_today = merge_map(a.by_model_today, b.by_model_today);
  out.by_model_week = merge_map(a.by_model_week, b.by_model_week);
  out.sessions_today = a.sessions_today;
  out.sessions_today.insert(b.sessions_today.begin(), b.sessions_today.end());
  // On equal timestamps the project of `a` stays, so the order of the arguments matters there. A
  // NaN timestamp on either side also fails this test and keeps `a`.
  if (b.latest_project_ts > a.latest_project_ts) {
    out.latest_project = b.latest_project;
    out.latest_project_ts = b.latest_project_ts;
  } else {
    out.latest_project = a.latest_project;
    out.latest_project_ts = a.latest_project_ts;
  }
  return out;
}

Json aggregate_to_dict(const Aggregates& agg) {
  auto family_object = [](const FamilyTokens& m) {
    Json o = Json::object();
    for (const auto& [k, v] : m) o[k] = v;
    return o;
  };
  Json d = Json::object();
  d["cost_today"] = agg.cost_today;
  d["cost_week"] = agg.cost_week;
  d["tokens_today"] = agg.tokens_today;
  d["cache_read_today"] = agg.cache_read_today;
  d["cache_creation_today"] = agg.cache_creation_today;
  d["input_today"] = agg.input_today;
  d["by_model_today"] = family_object(agg.by_model_today);
  d["by_model_week"] = family_object(agg.by_model_week);
  // The ids themselves are written, not their number, because merge needs them to recognise
  // sessions that two totals share.
  Json sessions = Json::array();
  for (const auto& s : agg.sessions_today) sessions.push_back(s);
  d["sessions_today"] = std::move(sessions);
  d["latest_project"] = agg.latest_project;
  d["latest_project_ts"] = agg.latest_project_ts;
  return d;
}

namespace {

// Being noreturn, this can end a function that returns a value without a return statement after
// it.
[[noreturn]] void conversion_error(const std::string& name, const Json& v) {
  throw std::invalid_argument(name + ": cannot convert " + v.dump() + " to a number");
}

// Python's float() of a text: decimal or "inf"/"nan" words, surrounding white space allowed.
std::optional<double> text_to_double(const std::string& text) {
  std::string t(strip_space(text));
  if (t.empty()) return std::nullopt;
  std::string body = t;
  bool neg = false;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.erase(0, 1);
  }
  std::string lower;
  for (char c : body) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (lower == "inf" || lower == "infinity")
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
  // digits with an optional fraction (either side of the point may be empty, not both) and exponent
  std::size_t i = 0, n = body.size(), int_digits = 0, frac_digits = 0;
  while (i < n && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++int_digits;
  if (i < n && body[i] == '.') {
    ++i;
    while (i < n && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++frac_digits;
  }
  // "1." and ".5" pass, a lone "." does not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < n && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t start = i;
    while (i < n && std::isdigit(static_cast<unsigned char>(body[i]))) ++i;
    if (i == start) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  // The checks above have already refused forms that strtod would accept, such as "0x10", and any
  // text after the number. The sign is still part of t.
  return std::strtod(t.c_str(), nullptr);
}

// A member that is not found counts as 0, while one that cannot be converted throws. The words
// "nan" and "inf" pass here; to_payload_fields refuses such costs later.
double to_double_member(const Json& d, const char* name) {
  const Json* v = member(d, name);
  if (!v) return 0.0;
  if (v->is_number()) return v->get<double>();
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_string()) {
    if (auto x = text_to_double(v->get<std::string>())) return *x;
  }
  conversion_error(name, *v);
}

long long to_int_value(const Json& v, const std::string& name) {
  // nlohmann's is_number_integer() is also true for unsigned values, so those are set apart here
  // and checked against the signed maximum below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    auto u = v.get<unsigned long long>();
    if (u > static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
      conversion_error(name, v);
    return static_cast<long long>(u);
  }
  if (v.is_number_float()) {
    // Fractions are cut towards zero: 3.9 gives 3 and -3.9 gives -3. The lower bound, -2^63, is
    // itself a valid long long, but 2^63 is one too large, hence < on one side and >= on the
    // other.
    double x = std::trunc(v.get<double>());
    if (!std::isfinite(x) || x < -9.2233720368547758e18 || x >= 9.2233720368547758e18)
      conversion_error(name, v);
    return static_cast<long long>(x);
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    std::string t(strip_space(v.get<std::string>()));
    std::size_t start = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (start < t.size() && t.find_first_not_of("0123456789", start) == std::string::npos) {
      long long out = 0;
      // from_chars accepts a minus sign but no plus, so a plus is skipped. "+42" gives 42, "4.0"
      // is refused for its point, and a run of digits too long for long long falls through to the
      // error.
      const char* b = t.data() + (t[0] == '+' ? 1 : 0);
      auto res = std::from_chars(b, t.data() + t.size(), out);
      if (res.ec == std::errc() && res.ptr == t.data() + t.size()) return out;
    }
  }
  conversion_error(name, v);
}

long long to_int_member(const Json& d, const char* name) {
  const Json* v = member(d, name);
  return v ? to_int_value(*v, name) : 0;
}

// Sets counts in m and does not add to them: a family named in the object replaces the value in m,
// a new one is appended, and the others keep theirs.
void lay_over(FamilyTokens& m, const Json& d, const char* name) {
  const Json* v = member(d, name);
  if (!v || !truthy(*v)) return;
  if (!v->is_object()) conversion_error(name, *v);
  for (auto it = v->begin(); it != v->end(); ++it) {
    // The error names the exact entry, for example "by_model_today.opus".
    long long value = to_int_value(it.value(), std::string(name) + "." + it.key());
    auto e = std::find_if(m.begin(), m.end(), [&](const auto& p) { return p.first == it.key(); });
    if (e == m.end())
      m.emplace_back(it.key(), value);
    else
      e->second = value;
  }
}

}  // namespace

// The reverse of aggregate_to_dict. Absent members read as 0 or keep the struct's defaults, while
// a value of the wrong kind throws, so the caller gets complete totals or none. A document that is
// not an object throws domain_error, which keeps it apart from the invalid_argument of a bad
// member.
Aggregates aggregate_from_dict(const Json& d) {
  if (!d.is_object()) throw std::domain_error("raw totals are not a JSON object");
  Aggregates agg;
  agg.cost_today = to_double_member(d, "cost_today");
  agg.cost_week = to_double_member(d, "cost_week");
  agg.tokens_today = to_int_member(d, "tokens_today");
  agg.cache_read_today = to_int_member(d, "cache_read_today");
  agg.cache_creation_today = to_int_member(d, "cache_creation_today");
  agg.input_today = to_int_member(d, "input_today");
  lay_over(agg.by_model_today, d, "by_model_today");
  lay_over(agg.by_model_week, d, "by_model_week");
  if (const Json* s = member(d, "sessions_today"); s && truthy(*s)) {
    if (!s->is_array()) conversion_error("sessions_today", *s);
    for (const auto& item : *s) {
      if (!item.is_string()) conversion_error("sessions_today", item);
      agg.sessions_today.insert(item.get<std::string>());
    }
  }
  if (const Json* p = member(d, "latest_project")) {
    if (!p->is_string())
      throw std::invalid_argument("latest_project: cannot convert " + p->dump() + " to text");
    agg.latest_project = p->get<std::string>();
  }
  agg.latest_project_ts = to_double_member(d, "latest_project_ts");
  return agg;
}

namespace {

// Appends v to out and calls itself for nested values. Members go on lines of their own at depth +
// 1 and the closing bracket returns to depth; empty containers stay on one line.
void dump_value(const Json& v, int depth, std::string& out) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      encode_json_string(it.key(), out);
      out += ": ";
      dump_value(it.value(), depth + 1, out);
    }
    newline(depth);
    out += '}';
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      dump_value(e, depth + 1, out);
    }
    newline(depth);
    out += ']';
  } else if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    // JSON has no numbers for these values, so they are written as the words Python's json module
    // uses and never reach encode_record.
    const double x = v.get<double>();
    out += std::isnan(x) ? "NaN" : (x > 0 ? "Infinity" : "-Infinity");
  } else {
    out += encode_record(v);
  }
}

}  // namespace

// Two spaces of indent for each level and a final newline: {"a":[1]} takes five lines, with "a"
// indented by two spaces and the 1 by four.
std::string dump_script_json(const Json& value) {
  std::string out;
  dump_value(value, 0, out);
  out += '\n';
  return out;
}

}  // namespace tolvo
