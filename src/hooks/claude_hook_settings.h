#pragma once

// Tolvo's entries in Claude Code's own settings (~/.claude/settings.json): one hook command per
// event the desk shows, added and removed without touching anything else in the file. Used by
// `tolvo-hook --install/--uninstall/--status` and by the window's switch on the Claude tab.
//
// An entry is Tolvo's when its command runs a program named tolvo-hook (tolvo-hook.exe), from
// wherever it was installed: an install that moved is updated in place, never entered twice.

#include <functional>
#include <string>
#include <string_view>

namespace tolvo {

// The events Tolvo's hook is entered for, in the order they are added.
inline constexpr const char* TOLVO_HOOK_EVENTS[] = {"Notification", "Stop", "UserPromptSubmit",
                                                    "SessionEnd"};

// <home>/.claude/settings.json.
std::string claude_settings_path();

// tolvo-hook in the folder of the running program (the daemon's and tolvo-hook's own).
std::string tolvo_hook_program();

// The command Claude Code runs for `program`: its path, quoted for the shell when it holds
// spaces or characters a shell reads (on Windows always, with forward slashes).
std::string hook_command(const std::string& program);

// Whether `command` runs tolvo-hook: the program file name of its first word.
bool is_tolvo_hook_command(std::string_view command);

enum class HookSettingsResult {
  CHANGED,    // the file was written
  UNCHANGED,  // the file already was as asked: not written
  FAILED,     // nothing was changed; `message` says why
};

struct HookSettingsOutcome {
  HookSettingsResult result = HookSettingsResult::FAILED;
  std::string message;  // one line for the user: what was done, or why not
};

enum class HookInstallState {
  INSTALLED,      // every event has Tolvo's entry, with `command`
  OUTDATED,       // some of Tolvo's entries are there, but not all, or with another command
  NOT_INSTALLED,  // none (also: no file)
  UNREADABLE,     // the file cannot be read or is not a settings document
};

struct HookStatus {
  HookInstallState state = HookInstallState::UNREADABLE;
  std::string message;
};

HookStatus claude_hook_status(const std::string& settings_path, const std::string& command);

// Adds or updates Tolvo's entry for each of TOLVO_HOOK_EVENTS. Writes settings.json.tolvo-backup
// with the file as it was before the first change ever made, and creates the file (and its
// folder) when missing. Written in one step with the file's permissions, through a link to its
// target; a change another program makes meanwhile is read and merged into, not overwritten.
HookSettingsOutcome install_claude_hooks(const std::string& settings_path,
                                         const std::string& command);

// Removes Tolvo's entries, from whichever event, and what that leaves empty (the entry, the
// event's list, "hooks").
HookSettingsOutcome uninstall_claude_hooks(const std::string& settings_path);

}  // namespace tolvo
