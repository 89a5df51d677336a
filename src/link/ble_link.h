#pragma once

#include <optional>
#include <string>

#include "daemon/events.h"

namespace tolvo {

// The Bluetooth LE link loop. Runs its own event loop on the calling thread for this run and
// returns only when stop_event or reload_event (either may be null) is set. Errors it does not
// handle (no adapter, adapter off) leave it as exceptions.
void run_ble(bool demo_mode, const std::optional<std::string>& token, Event* stop_event,
             Event* wake_event, Event* reload_event);

}  // namespace tolvo
