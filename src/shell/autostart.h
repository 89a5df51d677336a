#pragma once

#include <functional>
#include <string>

namespace tolvo {

// Login autostart: Tolvo started hidden to the tray (--minimized) when the user logs in, through
// the per-user Run key of the Windows registry (the value "Tolvo" under
// HKCU\Software\Microsoft\Windows\CurrentVersion\Run), an XDG autostart entry on Linux
// (~/.config/autostart/tolvo.desktop) or a LaunchAgent on macOS
// (~/Library/LaunchAgents/tolvo.daemon.plist); platform/run_key.h. Not a setting of the
// settings file: that entry is its only store.

bool autostart_supported();

// Whether the Run value exists and is non-empty; any registry error reads as off.
bool is_autostart_enabled();

// Writes (enabled) or deletes the Run value; true on success. A value that is already absent
// counts as deleted. Registry errors give false, never an exception.
bool set_autostart(bool enabled);

// What the settings window calls it on this system (one file per system: autostart_texts_*.cpp).
struct AutostartTexts {
  const char* label;         // the check box
  const char* tooltip;       // the check box where supported
  const char* failure_line;  // the window's log line when a Save could not update it
};
const AutostartTexts& autostart_texts();

// What the settings window uses, replaceable in tests.
struct AutostartOps {
  std::function<bool()> supported = autostart_supported;
  std::function<bool()> enabled = is_autostart_enabled;
  std::function<bool(bool)> set = set_autostart;
};

}  // namespace tolvo
