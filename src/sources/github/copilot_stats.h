#pragma once

// GitHub Copilot: the user's seat in one organisation (status, last use, editor) and the
// monthly AI-credit consumption of an organisation or enterprise against its included pool.

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/app.h"
#include "core/json.h"
#include "platform/http.h"

namespace tolvo::copilot_stats {

// Copilot's endpoints speak a newer API version than the issue and CI requests.
inline constexpr const char* API_VERSION = "2026-03-10";

// The seat fetcher's only failure kind; its text is what the daemon logs.
class CopilotError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Seat {
  std::string status;     // "active", "idle", "inactive" or "off"
  std::string when;       // "just now", "5 min ago", … or "—"
  std::string editor;     // short editor name, or ""
  std::string plan_type;  // as the service names it, or ""; not sent to the device
};

// The leading name of an editor text such as "vscode/1.85.0/copilot/1.140.0": one ASCII
// letter, then ASCII letters, digits, "_", "." and "-". `_editor_name` matches it.
inline constexpr const char* EDITOR_RE = "^([A-Za-z][A-Za-z0-9_.-]*)";

// The leading name as `EDITOR_RE` matches it, or nothing when the text does not start with an
// ASCII letter.
std::optional<std::string> _editor_name(const std::string& raw);

HeaderList _headers(const std::string& token);

// The login of the token's user ("/user").
std::string _get_login(const std::string& token);

// An ISO-8601 date and time as seconds since the epoch (GITHUB_TIME_GRAMMAR); nothing for empty
// or unreadable text. A time without a zone is taken as UTC, which is what the service sends.
std::optional<double> _parse_iso(const std::string& text);

// "just now", "{m} min ago", "{h} hour(s) ago", "{n} day(s) ago"; a future time counts as now.
std::string _format_relative(double then, double now);

// A display name for the editor text of a seat: "VS Code", "JetBrains", … or the leading name
// capitalised.
std::string _pretty_editor(const std::string& raw);

// The seat in the body of a seat answer at time `now` (seconds since the epoch). Throws
// nlohmann's json::exception for a body that is not JSON.
Seat _seat_from_body(const std::string& body, double now);

// The user's seat in `org`. A missing seat (404) is the result "off", not a failure. Without a
// login, one is looked up first.
Seat fetch(const std::string& token, const std::string& org,
           const std::optional<std::string>& login = std::nullopt);

// Monthly AI-credit use. Only `available` is meaningful when it is false.
struct Credits {
  bool available = false;
  std::string account;
  std::string scope;  // "org" or "enterprise"
  long long year = 0;
  long long month = 0;
  double used = 0.0;  // included credits used
  long long allowance = 0;
  double pct = 0.0;  // of the pool, unrounded, may exceed 100
  double overage = 0.0;
  double cost = 0.0;
  std::string top_model;
  double top_count = 0.0;
  std::vector<std::pair<std::string, double>> models;  // largest amount first
};

struct TopModels {
  std::string name;  // "" when there is none
  double amount = 0.0;
  std::vector<std::pair<std::string, double>> models;
};

// "/enterprises/{slug}/settings/billing" or "/organizations/{slug}/settings/billing".
std::string _billing_base_path(const std::string& scope, const std::string& slug);

// A usage figure as a double: numbers and numeric text count, everything else is 0.0.
double _as_float(const Json& value);

std::vector<Json> _copilot_rows(const Json& items);
bool _looks_like_credit_row(const Json& item);
// The rows that carry AI credits, narrowing Copilot rows to explicit credit rows, else to
// metered (non-seat) rows, else keeping them all. Service order is kept.
std::vector<Json> _select_ai_credit_rows(const Json& items);

// The models of the premium-request report, by summed amount; empty when it cannot be read.
TopModels _fetch_top_model_usage(const std::string& token, const std::string& scope,
                                 const std::string& slug);

// The models of a premium-request report body. Throws nlohmann's json::exception for a body
// that is not JSON.
TopModels _top_models_from_body(const std::string& body);

// The credits of a usage-summary body, without the top model (`available` is false when it
// holds no AI-credit rows); `scope` is "org" or "enterprise". Throws nlohmann's json::exception
// for a body that is not JSON and std::invalid_argument for a time period that is no whole
// number.
Credits _credits_from_summary(const std::string& body, const std::string& account_slug,
                              std::optional<long long> allowance, const std::string& scope);

// Never fails on a service error: every failure is "not available", with the reason on the
// console. A body that is not JSON still throws.
Credits fetch_premium_usage(const std::string& token, const std::string& account_slug,
                            std::optional<long long> allowance = std::nullopt,
                            const std::string& scope = "org");

}  // namespace tolvo::copilot_stats
