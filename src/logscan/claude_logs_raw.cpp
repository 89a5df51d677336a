// The raw layout: unrounded totals as JSON, the wire format between the aggregation script on
// a remote host and this program, and its reader, which converts members as Python would.

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "core/json_input.h"
#include "core/numbers.h"
#include "core/utf8.h"
#include "logscan/claude_logs.h"
#include "logscan/claude_logs_internal.h"

namespace tolvo {

using namespace claude_logs_internal;

// Turns an Aggregates into a JSON object and back without rounding. aggregate_to_dict writes the
// members under fixed names; aggregate_from_dict looks up the same names in a default Aggregates,
// passing each number through a to_double or to_int helper and each family table through lay_over.
// A member that is not found counts as 0 or leaves the default in place, while one that cannot be
// converted throws, so a partly filled result is never returned.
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
  Json sessions = Json::array();
  for (const auto& s : agg.sessions_today) sessions.push_back(s);
  d["sessions_today"] = std::move(sessions);
  d["latest_project"] = agg.latest_project;
  d["latest_project_ts"] = agg.latest_project_ts;
  return d;
}

namespace {

[[noreturn]] void conversion_error(const std::string& name, const Json& v) {
  throw std::invalid_argument(name + ": cannot convert " + json_excerpt(v) + " to a number");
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
  // At least one digit is needed on either side of the point: "5." and ".5" pass, "." and "e3" do
  // not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < n && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < n && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t start = i;
    while (i < n && std::isdigit(static_cast<unsigned char>(body[i]))) ++i;
    // An exponent mark must be followed by a digit, so "1e" and "1e+" are refused.
    if (i == start) return std::nullopt;
  }
  if (i != n) return std::nullopt;
  return std::strtod(t.c_str(), nullptr);
}

double to_double_member(const Json& d, const char* name) {
  const Json* v = member(d, name);
  if (!v) return 0.0;
  if (v->is_number()) return v->get<double>();
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (v->is_string()) {
    if (auto x = text_to_double(v->get<std::string>())) return *x;
  }
  // Reached by null, arrays and objects that member() hands over, and by text that text_to_double
  // refuses.
  conversion_error(name, *v);
}

long long to_int_value(const Json& v, const std::string& name) {
  // is_number_integer() also holds for unsigned values, which are kept for the next branch because
  // they may exceed the signed range.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<long long>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<unsigned long long>();
    if (!fits_int64(u)) conversion_error(name, v);
    return static_cast<long long>(u);
  }
  if (v.is_number_float()) {
    // A fraction is dropped, so 12.9 gives 12; a value with no 64-bit result is an error.
    const std::optional<long long> x = truncate_to_int64(v.get<double>());
    if (!x) conversion_error(name, v);
    return *x;
  }
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_string()) {
    std::string t(strip_space(v.get<std::string>()));
    // Only an optional sign and decimal digits count as an integer text: "-7" passes, while
    // "12.0", "+" and an empty text fall through to the error.
    std::size_t start = !t.empty() && (t[0] == '+' || t[0] == '-') ? 1 : 0;
    if (start < t.size() && t.find_first_not_of("0123456789", start) == std::string::npos) {
      long long out = 0;
      // from_chars accepts a leading minus but not a plus, so the plus is stepped over. Digits too
      // large for long long make it report an error, which also ends in conversion_error.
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

// Writes the counts of the named object over those in m: a family already there keeps its place
// and gets the new value, an unknown one is appended. With opus 0 and sonnet 0 in m, {"sonnet": 7,
// "x": 2} leaves opus 0, sonnet 7, x 2.
void lay_over(FamilyTokens& m, const Json& d, const char* name) {
  const Json* v = member(d, name);
  // A value that truthy() turns down leaves m as it is, even when it is not an object; this test
  // must therefore come before the type check.
  if (!v || !truthy(*v)) return;
  if (!v->is_object()) conversion_error(name, *v);
  for (auto it = v->begin(); it != v->end(); ++it) {
    long long value = to_int_value(it.value(), std::string(name) + "." + it.key());
    auto e = std::find_if(m.begin(), m.end(), [&](const auto& p) { return p.first == it.key(); });
    if (e == m.end())
      m.emplace_back(it.key(), value);
    else
      e->second = value;
  }
}

}  // namespace

Aggregates aggregate_from_dict(const Json& d) {
  // Thrown as a domain_error, whereas a bad member gives invalid_argument, so a caller can tell
  // the two apart.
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
      throw std::invalid_argument("latest_project: cannot convert " + json_excerpt(*p) +
                                  " to text");
    // Cut by code points and not bytes, so that a multi-byte character is not split.
    agg.latest_project = first_code_points(p->get_ref<const std::string&>(), 24);
  }
  agg.latest_project_ts = to_double_member(d, "latest_project_ts");
  return agg;
}

}  // namespace tolvo
