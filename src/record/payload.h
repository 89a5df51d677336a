#pragma once

#include <array>
#include <optional>
#include <string>

#include "core/json.h"
#include "core/record.h"

namespace tolvo {

// The size budget of one record's text, line feed not counted (the text is ASCII, so
// characters and bytes are the same count).
inline constexpr std::size_t _PAYLOAD_BUDGET = 1000;

// One live device record (text without the line feed). `api_token` is the start-up token, the
// fallback of the per-poll token read. Throws when a step without its own failure guard fails:
// a failed probe request as ApiError (an HttpError), a setting that is no number as
// std::invalid_argument, and whatever the GitHub-side steps let escape.
std::string build_payload(const std::optional<std::string>& api_token);

// The apps value: the enabled screens in APP_REGISTRY order, joined by "," ("" when none).
std::string _apps_csv(const Json& cfg);

// The chg value: true for the first record and whenever one of the compared values changed
// since the previous record; stores the new signature.
bool _changed_since_last(const Record& fields);

// The record text within the budget where the shedding steps allow; sheds from `fields`.
std::string _fit_payload(Record& fields);

// Forgets the previous change signature (tests only).
void _reset_change_signature_for_testing();

}  // namespace tolvo
