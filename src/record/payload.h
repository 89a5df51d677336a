#pragma once

#include <optional>
#include <string>

#include "daemon/json.h"
#include "record/record.h"

namespace tolvo {

inline constexpr std::size_t _PAYLOAD_BUDGET = 1000;

// One live device record (text without the line feed). `api_token` is the start-up token, the
// fallback of the per-poll token read. Throws when a step without its own failure guard fails.
std::string build_payload(const std::optional<std::string>& api_token);

std::string _apps_csv(const Json& cfg);
bool _changed_since_last(const Record& fields);
std::string _fit_payload(Record& fields);

}  // namespace tolvo
