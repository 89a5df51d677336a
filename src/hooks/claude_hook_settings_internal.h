#pragma once
// The pieces of claude_hook_settings.cpp that each system has its own way
// (claude_hook_settings_posix.cpp, claude_hook_settings_win.cpp). Included by those files only.

#include <string>

namespace tolvo::detail {

// "tolvo-hook", "tolvo-hook.exe".
const char* hook_program_file_name();

// Whether the folder `path` is marked so that nobody may create files in it. On Windows a
// folder's read-only mark does not mean that (Explorer sets it on customised folders): never.
bool folder_marked_read_only(const std::string& path);

// `path` as one word for the shell Claude Code runs hook commands with.
std::string shell_word(const std::string& path);

}  // namespace tolvo::detail
