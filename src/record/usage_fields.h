#pragma once

#include "core/record.h"
#include "sources/claude/usage.h"

namespace tolvo {

// A record with the rate-limit members of `limits` set: the two windows' percentages and
// countdowns, the session status as the device shows it (a short word) and usage_ok.
Record usage_fields(const RateLimits& limits);

}  // namespace tolvo
