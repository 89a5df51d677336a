/*
 * Reads two things about GitHub Copilot over HTTP: the state of one user's seat in an
 * organisation, and how much of its monthly AI credits an account has used. fetch() looks up the
 * login if none is given, requests the seat and throws CopilotError on network and status
 * failures. fetch_premium_usage() requests the usage summary and, only if that yields credits, the
 * per-model report; its network and status failures go to the console and leave the result
 * unavailable or without models. The functions that interpret a body take it as text and make no
 * requests, so they work without a network.
 */
#include "sources/github/copilot_stats.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>

#include "core/excerpt.h"
#include "core/json_input.h"
#include "core/log.h"
#include "core/time.h"
#include "core/utf8.h"
#include "platform_base/clock.h"
#include "sources/github/copilot_stats_detail.h"
#include "sources/github/github_api.h"

namespace tolvo::copilot_stats {

namespace {

// The only SKU the per-model report counts (exact, case-sensitive).
constexpr const char* PREMIUM_SKU = "Copilot Premium Request";

// ASCII only and independent of the process locale (the UI may set one).
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

// A member as text for matching: anything but a string counts as "".
std::string text_of(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Binds the Copilot API version for the requests below. HttpError passes through, because the
// callers differ: the seat path rethrows it as CopilotError, the billing path prints it and
// returns an empty result.
HttpResponse get(const std::string& token, const std::string& path, const HeaderList& query = {}) {
  return github_api::get(token, path, query, API_VERSION);
}

// Console lines of the credit fetcher: they go to standard output at once, without the
// daemon log's time stamp and not into the window.
void console(const std::string& line) {
  console_line("[copilot_stats] " + line);
}

// The `message` member of a JSON error body, "" when it has none. A body that is not JSON
// throws the parser's error.
std::string error_message(const HttpResponse& response) {
  Json body = response.json();
  const Json* m = member(body, "message");
  if (!m || m->is_null()) return "";
  return m->is_string() ? excerpt(m->get_ref<const std::string&>(), 120) : json_excerpt(*m);
}

// Reports a failed billing request on the console, except a 404, which only means there is
// nothing to read. True when the request failed.
bool billing_failed(const std::string& what, const HttpResponse& response) {
  const long status = response.status;
  // Returns true without a console line, so callers stop here just as they do for a real error.
  if (status == 404) return true;
  if (status == 401 || status == 403) {
    console(what + " " + std::to_string(status) + ": " + error_message(response));
    return true;
  }
  if (status >= 400) {
    console(what + " http " + std::to_string(status) + ": " +
            excerpt(cut_chars(response.body, 120), 120));
    return true;
  }
  return false;
}

// A period member as a whole number: missing or null is 0; numbers are cut toward zero and
// text must hold a whole number.
long long period_int(const Json& period, const char* key) {
  const Json* v = member(period, key);
  if (!v || v->is_null()) return 0;
  if (v->is_string()) {
    std::string s = strip(v->get<std::string>());
    long long out = 0;
    // std::from_chars takes a leading minus but not a plus, so the plus is stepped over by hand:
    // "+7" is read from the "7".
    const char* first = s.data() + (!s.empty() && s[0] == '+' ? 1 : 0);
    auto [end, ec] = std::from_chars(first, s.data() + s.size(), out);
    // Text is refused when it is empty, overflows long long, or has anything left after the
    // number, so "7x" throws and is not read as 7.
    if (ec != std::errc() || end != s.data() + s.size() || first == s.data() + s.size())
      throw std::invalid_argument(std::string("timePeriod ") + key + " is not a whole number");
    return out;
  }
  return to_int(*v);
}

// A plain decimal number: optional sign, digits with at most one point, optional exponent.
bool is_decimal(const std::string& s) {
  // Checks the whole text before _as_float converts it. std::from_chars alone would also take
  // "inf" and "nan", and would stop quietly after the number in "12 credits".
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  // Counts digits on both sides of the point together, so "5." and ".5" pass while "." and "-"
  // fail.
  std::size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
    // An exponent mark needs at least one digit after it: "1e3" passes, "1e" and "1e+" do not.
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

}  // namespace

namespace {

// The login of the token's user ("/user").
std::string _get_login(const std::string& token) {
  HttpResponse response;
  try {
    response = get(token, "/user");
  } catch (const HttpError& e) {
    throw CopilotError(github_api::network_failure(e));
  }
  if (response.status != 200) throw CopilotError("/user http " + std::to_string(response.status));
  std::string login = text_of(response.json(), "login");
  if (login.empty()) throw CopilotError("/user returned no login");
  return login;
}

}  // namespace

std::optional<double> detail::_parse_iso(const std::string& text) {
  return parse_iso8601(text, GITHUB_TIME_GRAMMAR);
}

namespace {

// "just now", "{m} min ago", "{h} hour(s) ago", "{n} day(s) ago"; a future time counts as now.
std::string _format_relative(double then, double now) {
  double d = now - then;
  // The negated test also turns a NaN into 0, which "d <= 0.0" would let through to the integer
  // casts below.
  if (!(d > 0.0)) d = 0.0;
  if (d < 60) return "just now";
  if (d < 3600) {
    // Units are cut, not rounded: 119 seconds is "1 min ago" and 7199 seconds is "1 hour ago".
    auto m = static_cast<long long>(d / 60);
    return m == 1 ? "1 min ago" : std::to_string(m) + " min ago";
  }
  if (d < 86400) {
    auto h = static_cast<long long>(d / 3600);
    return h == 1 ? "1 hour ago" : std::to_string(h) + " hours ago";
  }
  auto n = static_cast<long long>(d / 86400);
  return n == 1 ? "1 day ago" : std::to_string(n) + " days ago";
}

}  // namespace

std::optional<std::string> detail::editor_name(const std::string& raw) {
  // Matched by hand rather than with std::regex: the pattern is a plain prefix scan.
  auto ascii_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  auto name_char = [&](char c) {
    return ascii_letter(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
  };
  if (raw.empty() || !ascii_letter(raw[0])) return std::nullopt;
  // The first character has passed the stricter letter test, so the scan starts at the second and
  // stops at the first character outside the set: "vscode/1.85.0" ends at the slash and gives
  // "vscode".
  std::size_t end = 1;
  while (end < raw.size() && name_char(raw[end])) ++end;
  return raw.substr(0, end);
}

std::string detail::_pretty_editor(const std::string& raw) {
  if (raw.empty()) return "";
  static const std::map<std::string, std::string> names = {
      {"vscode", "VS Code"},
      {"code", "VS Code"},
      {"jetbrains", "JetBrains"},
      {"intellij", "JetBrains"},
      {"pycharm", "JetBrains"},
      {"webstorm", "JetBrains"},
      {"goland", "JetBrains"},
      {"rider", "JetBrains"},
      {"neovim", "Neovim"},
      {"vim", "Vim"},
      {"xcode", "Xcode"},
      {"visualstudio", "VS"},
      {"vs", "VS"},
  };
  // Text that does not start with a letter has no leading name and is used whole. Either way the
  // name is not empty, which the name[0] access below relies on.
  std::string name = lower(editor_name(raw).value_or(raw));
  // The table is matched on the whole lowercased name, so its keys must be lower case.
  // "VSCode/1.85.0" becomes "vscode" and then "VS Code"; "Emacs/29" is not listed and comes out as
  // "Emacs".
  if (auto it = names.find(name); it != names.end()) return it->second;
  if (name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

Seat fetch(const std::string& token, const std::string& org,
           const std::optional<std::string>& login) {
  if (token.empty()) throw CopilotError("no token");
  if (org.empty()) throw CopilotError("no org configured");
  // An empty login counts as none. The lookup costs an additional request and can itself throw
  // CopilotError.
  const std::string user = login && !login->empty() ? *login : _get_login(token);

  HttpResponse response;
  try {
    response = get(token, "/orgs/" + github_api::path_segment(org) + "/members/" +
                              github_api::path_segment(user) + "/copilot");
  } catch (const HttpError& e) {
    throw CopilotError(github_api::network_failure(e));
  }
  // Must come before status_failure(), which words every status from 400 up as a failure and would
  // turn a user without a seat into an error.
  if (response.status == 404) return Seat{"off", "—", "", ""};
  if (auto failure = github_api::status_failure(response)) throw CopilotError(*failure);

  return detail::seat_from_body(response.body, now());
}

Seat detail::seat_from_body(const std::string& body, double t) {
  const Json seat = parse_json(body);
  const std::string editor = text_of(seat, "last_activity_editor");
  const std::string plan = text_of(seat, "plan_type");
  std::optional<double> last = _parse_iso(text_of(seat, "last_activity_at"));
  // Without a readable activity time there is nothing to measure, so the seat is "idle" and the
  // editor is left blank even if the body names one; the plan is kept.
  if (!last) return Seat{"idle", "—", "", plan};

  const double delta = t - *last;
  // With 299 seconds since the last activity the seat is "active", from 300 it is "idle" and from
  // 3600 "inactive". A time ahead of the local clock gives a negative delta and so counts as
  // "active", in line with the "just now" of _format_relative.
  std::string status = delta < 300 ? "active" : delta < 3600 ? "idle" : "inactive";
  return Seat{status, _format_relative(*last, t), _pretty_editor(editor), plan};
}

namespace {

// "/enterprises/{slug}/settings/billing" or "/organizations/{slug}/settings/billing".
std::string _billing_base_path(const std::string& scope, const std::string& slug) {
  if (scope == "enterprise")
    return "/enterprises/" + github_api::path_segment(slug) + "/settings/billing";
  return "/organizations/" + github_api::path_segment(slug) + "/settings/billing";
}

}  // namespace

double detail::_as_float(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::string: {
      std::string s = strip(value.get<std::string>());
      // Has to run before s[0] is read, since it also refuses the empty string. Text such as
      // "1,234" counts as 0.0.
      if (!is_decimal(s)) return 0.0;
      const char* first = s.data() + (s[0] == '+' ? 1 : 0);
      double out = 0.0;
      auto [end, ec] = std::from_chars(first, s.data() + s.size(), out);
      // A number too large for a double, such as "1e999", is out of range and counts as 0.0, so no
      // infinity gets into the sums.
      if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(out)) return 0.0;
      return out;
    }
    default:
      return 0.0;
  }
}

namespace {

// Keeps rows that name Copilot in the product or the SKU, in any letter case. Anything but an
// array gives no rows, which credits_from_summary relies on when it passes null for a missing
// usageItems.
std::vector<Json> _copilot_rows(const Json& items) {
  std::vector<Json> rows;
  if (!items.is_array()) return rows;
  for (const Json& item : items) {
    if (contains(lower(text_of(item, "product")), "copilot") ||
        contains(lower(text_of(item, "sku")), "copilot"))
      rows.push_back(item);
  }
  return rows;
}

bool _looks_like_credit_row(const Json& item) {
  const std::string unit = lower(text_of(item, "unitType"));
  const std::string sku = lower(text_of(item, "sku"));
  return contains(unit, "credit") || contains(sku, "credit") || contains(sku, "ai");
}

}  // namespace

// The three choices are tried in turn and the first that finds rows is returned alone, so
// quantities in credits are not summed with quantities in seats. Given one row in "credits" and
// one in "seats", only the first comes back.
std::vector<Json> detail::_select_ai_credit_rows(const Json& items) {
  const std::vector<Json> rows = _copilot_rows(items);
  if (rows.empty()) return rows;

  std::vector<Json> credit;
  std::copy_if(rows.begin(), rows.end(), std::back_inserter(credit), _looks_like_credit_row);
  if (!credit.empty()) return credit;

  // Without explicit credit rows, anything billed per seat or licence is not AI usage.
  static const char* seat_units[] = {"seat", "seats", "month", "months", "license", "licenses"};
  std::vector<Json> metered;
  for (const Json& row : rows) {
    const std::string unit = lower(text_of(row, "unitType"));
    // The unit must equal a listed word in full, whereas "license" is searched for anywhere in the
    // SKU.
    const bool per_seat = std::any_of(std::begin(seat_units), std::end(seat_units),
                                      [&](const char* u) { return unit == u; });
    if (!per_seat && !contains(lower(text_of(row, "sku")), "license")) metered.push_back(row);
  }
  if (!metered.empty()) return metered;
  // Reached when every Copilot row is billed per seat or licence. Returning them keeps the summary
  // available, as an empty list would be reported as no credits at all.
  return rows;
}

TopModels detail::_fetch_top_model_usage(const std::string& token, const std::string& scope,
                                         const std::string& slug) {
  HttpResponse response;
  try {
    response = get(token, _billing_base_path(scope, slug) + "/premium_request/usage");
  } catch (const HttpError& e) {
    console(std::string("premium breakdown network error: ") + e.what());
    return {};
  }
  // An empty result only leaves the model fields blank; the credits already read by
  // fetch_premium_usage stay available.
  if (billing_failed("premium breakdown", response)) return {};
  return top_models_from_body(response.body);
}

TopModels detail::top_models_from_body(const std::string& body) {
  const Json report = parse_json(body);
  TopModels out;
  const Json* items = member(report, "usageItems");
  if (items && items->is_array()) {
    for (const Json& item : *items) {
      // This test also passes over items that are not objects, on which nlohmann's value() below
      // would throw.
      if (text_of(item, "sku") != PREMIUM_SKU) continue;
      std::string model = str_or(item, "model", "Unknown");
      double amount = _as_float(item.value("grossAmount", Json()));
      // The choice between amount and quantity is made per row: a grossAmount of 0 with a
      // grossQuantity of 12 adds 12.
      if (amount <= 0.0) amount = _as_float(item.value("grossQuantity", Json()));
      // Rows for the same model are merged into its first entry: A 3, B 5, A 4 becomes A 7, B 5.
      // The list stays in order of first appearance, which the stable sort below keeps for models
      // with equal sums.
      auto it = std::find_if(out.models.begin(), out.models.end(),
                             [&](const auto& p) { return p.first == model; });
      if (it == out.models.end()) {
        out.models.emplace_back(model, amount);
      } else {
        it->second += amount;
      }
    }
  }
  std::stable_sort(out.models.begin(), out.models.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  if (!out.models.empty()) {
    out.name = out.models.front().first;
    out.amount = out.models.front().second;
  }
  return out;
}

Credits fetch_premium_usage(const std::string& token, const std::string& account_slug,
                            std::optional<long long> allowance, const std::string& scope_in) {
  if (token.empty() || account_slug.empty()) return {};
  // Any scope other than "enterprise" becomes "org", so the path and the scope stored in the
  // result agree.
  const std::string scope = scope_in == "enterprise" ? "enterprise" : "org";

  HttpResponse response;
  try {
    response = get(token, _billing_base_path(scope, account_slug) + "/usage/summary",
                   {{"product", "Copilot"}});
  } catch (const HttpError& e) {
    console(std::string("AI usage network error: ") + e.what());
    return {};
  }
  if (billing_failed("AI usage", response)) return {};

  Credits out = detail::credits_from_summary(response.body, account_slug, allowance, scope);
  // Saves the second request when the summary held no credit rows.
  if (!out.available) return out;
  TopModels top = detail::_fetch_top_model_usage(token, scope, account_slug);
  out.top_model = top.name;
  out.top_count = top.amount;
  out.models = std::move(top.models);
  return out;
}

Credits detail::credits_from_summary(const std::string& summary, const std::string& account_slug,
                                     std::optional<long long> allowance, const std::string& scope) {
  const Json body = parse_json(summary);
  const Json* period = member(body, "timePeriod");
  const Json* usage = member(body, "usageItems");
  // An absent usageItems is passed on as null, which selects no rows and ends in an unavailable
  // result.
  const std::vector<Json> items = _select_ai_credit_rows(usage ? *usage : Json());
  if (items.empty()) return {};

  double gross = 0.0, included = 0.0, overage = 0.0, cost = 0.0;
  for (const Json& item : items) {
    // grossQuantity is preferred and quantity stands in when it is missing or zero. The discounted
    // quantity is the share covered by the pool, and the net quantity is what goes beyond it.
    const Json g = item.value("grossQuantity", Json());
    gross += truthy(g) ? _as_float(g) : _as_float(item.value("quantity", Json()));
    included += _as_float(item.value("discountQuantity", Json()));
    overage += _as_float(item.value("netQuantity", Json()));
    cost += _as_float(item.value("netAmount", Json()));
  }

  // A zero or negative allowance is replaced by the default, since pool is the divisor of the
  // percentage below.
  const long long pool = allowance && *allowance > 0 ? *allowance : DEFAULT_INCLUDED_AI_CREDITS;
  // Some plans report the usage but no included share of it: count it against the pool.
  if (included <= 0.0 && gross > 0.0) {
    // With a pool of 1000, a gross of 1200 and no net quantity, 1000 counts as included and 200 as
    // overage. A gross of 300 is included in full and adds no overage.
    included = std::min(gross, static_cast<double>(pool));
    overage = std::max(overage, gross - included);
  }

  Credits out;
  out.available = true;
  // The account name comes from the body's organization, then its enterprise, then the slug the
  // caller asked for.
  out.account = str_or(body, "organization", str_or(body, "enterprise", account_slug));
  out.scope = scope;
  out.year = period ? period_int(*period, "year") : 0;
  out.month = period ? period_int(*period, "month") : 0;
  out.used = included;
  out.allowance = pool;
  // A share reported by the service is not capped, so 1500 against a pool of 1000 gives 150. One
  // derived from the gross above cannot pass 100.
  out.pct = included / static_cast<double>(pool) * 100.0;
  out.overage = overage;
  out.cost = cost;
  return out;
}

}  // namespace tolvo::copilot_stats
