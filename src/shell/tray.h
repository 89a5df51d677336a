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

// Whether a window can be shown at all (check_display() of platform/display_probe.h).
bool display_available();

// How the shell starts.
struct ShellStart {
  bool minimized = false;       // the window starts hidden to the tray (shown when there is none)
  std::string instance_socket;  // where a second start asks for the window; "" listens nowhere
  // The --serial port ("auto": detect it) when it decides the transport, not the settings.
  std::optional<std::string> serial_override;
};

// Runs the tray icon and main window on the calling (main) thread until the user quits: then
// returns true (having set stop_event). On a display without a system tray the window runs
// alone (closing hides it; a second start shows it again). Returns false at once, showing
// nothing, when no UI can be brought up (no QApplication, no display, a platform with no screen
// to show a window on and no tray, or Qt failed to start).
bool run_tray(SaveCallback on_save, Event* stop_event, const ShellStart& start = {});

}  // namespace tolvo
