#pragma once
// The process's memory holds the Claude and GitHub tokens in clear; a core file written at a
// crash, or a debugger of the same user attached to the running daemon, would carry them away.
// One file per system (core_dumps_linux.cpp, _mac.cpp, _win.cpp), chosen by the build.

namespace tolvo {

// Set at start-up to any non-empty value, the daemon stays dumpable: for a core file that goes
// with a bug report (README, Troubleshooting).
inline constexpr const char* CORE_DUMPS_ENV = "TOLVO_CORE_DUMPS";

// From now on the process writes no core file and, where the system has the notion, no other
// process of the user may read its memory (Linux: not dumpable, as ssh-agent makes itself; other
// POSIX systems: a core-file size limit of 0; Windows: nothing, no core files are written there).
// False when the system refused.
bool keep_memory_out_of_core_dumps();

}  // namespace tolvo
