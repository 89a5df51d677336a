#pragma once

#include <functional>

#include "daemon/events.h"
#include "daemon/json.h"

namespace tolvo {

using SaveCallback = std::function<void(const Json& new_cfg)>;

// Runs the tray icon and main window on the calling (main) thread until the user quits: then
// returns true (having set stop_event). Returns false at once, showing nothing, when no UI can
// be brought up. Needs a QApplication to exist when a UI is possible.
bool run_tray(SaveCallback on_save, Event* stop_event);

}  // namespace tolvo
