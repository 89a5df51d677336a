#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/events.h"
#include "core/json.h"
#include "platform/display_probe.h"
#include "settings/settings_table.h"

namespace tolvo {

using SaveCallback = std::function<void(const Settings& new_cfg)>;

// What the command line tells the window.
struct WindowOptions {
  // The --serial port ("auto": detect it) when it decides the transport, not the settings.
  std::optional<std::string> serial_override;
};

// Whether a window can be shown at all (check_display() of platform/display_probe.h).
bool display_available();

// Runs the tray icon and main window on the calling (main) thread until the user quits: then
// returns true (having set stop_event). Returns false at once, showing nothing, when no UI can
// be brought up (no QApplication, no display, no system tray, or Qt failed to start).
bool run_tray(SaveCallback on_save, Event* stop_event, WindowOptions options = {});

}  // namespace tolvo
