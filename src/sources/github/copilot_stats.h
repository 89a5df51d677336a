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
// letter, then ASCII letters, digits, "_", "." and "-".
inline constexpr const char* EDITOR_RE = "^([A-Za-z][A-Za-z0-9_.-]*)";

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

// Never fails on a service error: every failure is "not available", with the reason on the
// console. A body that is not JSON still throws.
Credits fetch_premium_usage(const std::string& token, const std::string& account_slug,
                            std::optional<long long> allowance = std::nullopt,
                            const std::string& scope = "org");

}  // namespace tolvo::copilot_stats
