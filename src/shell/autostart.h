#pragma once

#include <functional>
#include <string>

namespace tolvo {

// Login autostart through the per-user Run key of the Windows registry (the value "Tolvo"
// under HKCU\Software\Microsoft\Windows\CurrentVersion\Run). Not a setting of the settings
// file: the registry value is its only store. Where the system has no Run key it is reported
// unsupported.

bool autostart_supported();

// Whether the Run value exists and is non-empty; any registry error reads as off.
bool is_autostart_enabled();

// Writes (enabled) or deletes the Run value; true on success. A value that is already absent
// counts as deleted. Registry errors give false, never an exception.
bool set_autostart(bool enabled);

// What the settings window uses, replaceable in tests.
struct AutostartOps {
  std::function<bool()> supported = autostart_supported;
  std::function<bool()> enabled = is_autostart_enabled;
  std::function<bool(bool)> set = set_autostart;
};

}  // namespace tolvo
