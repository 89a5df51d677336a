#pragma once

#include "core/record.h"
#include "logscan/claude_logs.h"

namespace tolvo {

// A record with the Today members of `today` set: cost_today … project.
Record today_fields(const TodayFigures& today);

}  // namespace tolvo
