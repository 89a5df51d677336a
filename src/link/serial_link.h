#pragma once

#include <optional>
#include <string>

#include "daemon/events.h"

namespace tolvo {

// The USB serial link loop: finds/opens the port, sends one record per poll, waits in ticks,
// reconnects. Returns only when stop_event or reload_event (either may be null) is set.
// `token` is the start-up token handed to build_payload (absent in demo mode).
void run_serial(const std::string& port_or_auto, int baud, bool demo_mode,
                const std::optional<std::string>& token, Event* stop_event, Event* wake_event,
                Event* reload_event);

}  // namespace tolvo
