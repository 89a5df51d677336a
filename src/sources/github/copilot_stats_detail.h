#pragma once

// The readers behind the Copilot fetchers, for copilot_stats.cpp, its tests and the fuzz targets
// only.

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "sources/github/copilot_stats.h"

namespace tolvo::copilot_stats::detail {

// The leading name as `EDITOR_RE` matches it, or nothing when the text does not start with an
// ASCII letter.
std::optional<std::string> editor_name(const std::string& raw);

// An ISO-8601 date and time as seconds since the epoch (GITHUB_TIME_GRAMMAR); nothing for empty
// or unreadable text. A time without a zone is taken as UTC, which is what the service sends.
std::optional<double> _parse_iso(const std::string& text);

// A display name for the editor text of a seat: "VS Code", "JetBrains", … or the leading name
// capitalised.
std::string _pretty_editor(const std::string& raw);

// The seat in the body of a seat answer at time `now` (seconds since the epoch). Throws
// nlohmann's json::exception for a body that is not JSON.
Seat seat_from_body(const std::string& body, double now);

// A usage figure as a double: numbers and numeric text count, everything else is 0.0.
double _as_float(const Json& value);

// The rows that carry AI credits, narrowing Copilot rows to explicit credit rows, else to
// metered (non-seat) rows, else keeping them all. Service order is kept.
std::vector<Json> _select_ai_credit_rows(const Json& items);

// The models of the premium-request report, by summed amount; empty when it cannot be read.
TopModels _fetch_top_model_usage(const std::string& token, const std::string& scope,
                                 const std::string& slug);

// The models of a premium-request report body. Throws nlohmann's json::exception for a body
// that is not JSON.
TopModels top_models_from_body(const std::string& body);

// The credits of a usage-summary body, without the top model (`available` is false when it
// holds no AI-credit rows); `scope` is "org" or "enterprise". Throws nlohmann's json::exception
// for a body that is not JSON and std::invalid_argument for a time period that is no whole
// number.
Credits credits_from_summary(const std::string& body, const std::string& account_slug,
                             std::optional<long long> allowance, const std::string& scope);

}  // namespace tolvo::copilot_stats::detail
