// Linux and other Unix: Qt's window goes through a display server (X11 or Wayland), which may be
// named by a stale variable or have gone away.

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/display_probe.h"

namespace tolvo {

DisplayCheck check_display() {
  DisplayCheck check;
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  // The platforms Qt will try, in order; only the two with a display server can be checked.
  std::vector<std::string> platforms;
  const std::string chosen = env("QT_QPA_PLATFORM");
  if (!chosen.empty()) {
    std::size_t at = 0;
    while (at <= chosen.size()) {
      std::size_t end = chosen.find(';', at);
      if (end == std::string::npos) end = chosen.size();
      std::string name = chosen.substr(at, end - at);
      name = name.substr(0, name.find(':'));  // platform options follow a colon
      if (name == "xcb" || name.rfind("wayland", 0) == 0) {
        platforms.push_back(name == "xcb" ? "xcb" : "wayland");
      } else if (!name.empty()) {
        return check;  // offscreen, eglfs and the like need no display server
      }
      at = end + 1;
    }
  } else {
    if (!env("DISPLAY").empty()) platforms.push_back("xcb");
    if (!env("WAYLAND_DISPLAY").empty()) platforms.push_back("wayland");
  }
  if (platforms.empty()) {
    check.problem = "no display to show a window on";
    return check;
  }
  std::vector<std::string> reachable;
  std::string problems;
  for (const std::string& platform : platforms) {
    std::optional<std::string> problem;
    if (platform == "xcb") {
      const std::string display = env("DISPLAY");
      problem = display.empty() ? std::optional<std::string>("DISPLAY is not set")
                                : x11_display_problem(display);
    } else {
      const std::string display = env("WAYLAND_DISPLAY");
      problem = display.empty() ? std::optional<std::string>("WAYLAND_DISPLAY is not set")
                                : wayland_display_problem(display, env("XDG_RUNTIME_DIR"));
    }
    if (!problem) {
      reachable.push_back(platform);
    } else {
      problems += (problems.empty() ? "" : "; ") + *problem;
    }
  }
  if (reachable.empty()) {
    check.problem = problems;
  } else if (chosen.empty() && reachable.size() == 1) {
    // Left to itself Qt picks by the session type, which may name the display that is missing.
    check.platform = reachable.front();
  }
  return check;
}

}  // namespace tolvo
