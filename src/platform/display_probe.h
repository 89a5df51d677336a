#pragma once

#include <optional>
#include <string>

// Whether a display server answers where a session variable says it is. A window toolkit that
// is pointed at a display nobody serves ends the whole process, so the daemon asks first.

namespace tolvo {

// How long one probe waits for a connection (and, for a display on another host, for its
// address) before it counts the display as unreachable.
inline constexpr int DISPLAY_PROBE_TIMEOUT_MS = 1000;

// The X server named by `display` (a DISPLAY value: "[protocol/][host]:number[.screen]") takes a
// connection: nothing then; else why not, naming the display and the address tried. Local
// displays are reached through their socket in /tmp/.X11-unix (on Linux its abstract twin
// first), displays on a host through TCP port 6000 + number.
std::optional<std::string> x11_display_problem(const std::string& display,
                                               int timeout_ms = DISPLAY_PROBE_TIMEOUT_MS);

// The Wayland compositor named by `wayland_display` (a WAYLAND_DISPLAY value, a socket name in
// `runtime_dir` or an absolute path) takes a connection on its socket: nothing then; else why
// not.
std::optional<std::string> wayland_display_problem(const std::string& wayland_display,
                                                   const std::string& runtime_dir,
                                                   int timeout_ms = DISPLAY_PROBE_TIMEOUT_MS);

// Whether a window can be shown at all. Constructing a QApplication without a display, or with
// one that nobody serves (a stale DISPLAY, a Wayland socket that has gone), aborts the process
// inside Qt, so start-up asks this before creating any application object. One file per system
// (display_check_linux.cpp, _win.cpp, _mac.cpp), chosen by the build.
struct DisplayCheck {
  std::optional<std::string> problem;  // why no window can be shown; nothing when one can
  // The Qt platform to ask for ("xcb", "wayland") where QT_QPA_PLATFORM does not say and only
  // that display answers; empty leaves the choice to Qt.
  std::string platform;
};
DisplayCheck check_display();

}  // namespace tolvo
