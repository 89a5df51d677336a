#pragma once
// Where the running daemon of this user listens for a second start (one file per side:
// instance_name_posix.cpp, instance_name_win.cpp).

#include <string>

namespace tolvo {

// The local socket name for QLocalServer / QLocalSocket: on Linux and macOS a socket file in
// the user's own runtime folder ($XDG_RUNTIME_DIR, owner-only) when there is one with room for
// the name, else one beside the settings file, else "" (none: a second start runs as it would
// without the first); on Windows a named pipe with the user's name. Either way one per user and
// settings folder, as the instance lock beside the settings file is.
std::string instance_socket_name();

// Lets the running daemon bring its window to the front at this start's request (Windows gives
// the foreground only to the process the user just started, or one it hands it to); elsewhere
// nothing to do.
void allow_foreground_handover();

namespace detail {
// A short fixed tag of the settings folder's path (the same text in every build).
std::string settings_folder_tag();
}  // namespace detail

}  // namespace tolvo
