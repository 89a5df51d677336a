#pragma once

// What every layer knows about the application: its names, its timing constants and the
// device's screens.

#include <array>
#include <cstddef>

namespace tolvo {

inline constexpr const char* APP_NAME = "Tolvo";
inline constexpr const char* DEVICE_NAME = "Tolvo Controller";
// Characters of a device name that the device takes (the settings window allows no more); a
// longer name in a hand-edited settings file is cut to this wherever it is sent or scanned for.
inline constexpr std::size_t DEVICE_NAME_CHARS = 24;
inline constexpr const char* VERSION = TOLVO_VERSION;

inline constexpr int POLL_INTERVAL = 60;     // seconds between records unless the user says
inline constexpr int SHORTEST_INTERVAL = 5;  // no setting makes the links poll faster
inline constexpr int RECONNECT_DELAY = 2;    // seconds before another attempt
inline constexpr int TICK = 2;               // seconds per step of the wait between records

// The monthly Copilot AI-credit pool when the user names none.
inline constexpr int DEFAULT_INCLUDED_AI_CREDITS = 3000;

// The device's screens, in the order the record's apps key and the settings window list them.
struct AppInfo {
  const char* id;
  const char* label;
  const char* description;
};
inline constexpr std::array<AppInfo, 5> APP_REGISTRY = {{
    {"usage", "Usage", "Claude Code rate-limit + reset countdown."},
    {"today", "Today", "Cost, tokens, model split from your local Claude logs."},
    {"github", "GitHub", "Open issues + PRs waiting on you."},
    {"ci", "CI/CD", "GitHub Actions workflow status across your recent repos."},
    {"copilot", "Copilot", "GitHub Copilot status, last activity, editor."},
}};

}  // namespace tolvo
