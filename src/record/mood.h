#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/countdown.h"
#include "core/record.h"

namespace tolvo {

// How long a rise in the PR or issue count keeps the "New …" line and the surprised mood.
inline constexpr double _EVENTS_NEW_WINDOW_S = 3600.0;

// The mascot mood and the event strip (1 to 6 entries) for a record; updates the count
// baselines and rise times. Called once per record.
std::pair<std::string, std::vector<std::string>> _mood_and_events(const Record& fields);

// One randomised demo record (text without the line feed).
std::string demo_payload();

// Forgets the count baselines and rise times, as at process start (tests only).
void _reset_events_state_for_testing();

}  // namespace tolvo
