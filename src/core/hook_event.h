#pragma once

// What Claude Code tells us through its hooks, cut down to what the desk shows: which session
// waits for the user, in which project, and why. `tolvo-hook` makes one from the JSON Claude
// Code hands it and leaves it in the hook spool (hooks/hook_spool.h); the daemon takes it from
// there at its next wait tick. Every text in it is already bounded and clean (valid UTF-8, no
// control characters), whoever wrote the spool file.

#include <cstddef>
#include <string>

namespace tolvo {

enum class HookKind {
  PERMISSION,  // Notification "permission_prompt": Claude waits for a yes or no
  QUESTION,    // Notification "elicitation_dialog": Claude asks the user something
  DONE,        // Stop, or Notification "idle_prompt": Claude finished and waits for a prompt
  WORK,        // UserPromptSubmit, PreToolUse, PostToolUse: work goes on in this session
  END,         // SessionEnd
};

// Bounds of the texts, in bytes, cut on a character boundary.
inline constexpr std::size_t HOOK_SESSION_MAX = 128;
inline constexpr std::size_t HOOK_PROJECT_MAX = 64;
inline constexpr std::size_t HOOK_MESSAGE_MAX = 160;

struct HookEvent {
  HookKind kind = HookKind::WORK;
  std::string session;  // Claude Code's session_id
  std::string project;  // the last component of the session's working folder ("" if none)
  std::string message;  // Notification's message ("Claude needs your permission to use Bash")
  double at = 0;        // when tolvo-hook ran, seconds since the Unix epoch
  std::string id;       // unique to this event: what a notice is told once for

  bool operator==(const HookEvent&) const = default;
};

}  // namespace tolvo
