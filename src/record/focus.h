#pragma once

#include <optional>
#include <string>

#include "core/json.h"
#include "core/record.h"

namespace tolvo {

// The screen the device is to switch to now ("ci" or "github"), from the record being built,
// the settings and the run list of the CI cache entry that produced the record's CI keys.
std::optional<std::string> _detect_focus(const Record& fields, const Json& cfg, const Json& runs);

}  // namespace tolvo
