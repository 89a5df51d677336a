#pragma once
// Where the program keeps what it must remember between runs that is neither a setting nor a
// log (the desktop notices already given), by each system's own convention. One file per
// system (state_folder_win.cpp, _mac.cpp, _linux.cpp); the build takes the one for its target.

#include <string>

namespace tolvo {

// Windows: %LOCALAPPDATA%\Tolvo (without LOCALAPPDATA, <home>\AppData\Local).
// macOS: ~/Library/Application Support/Tolvo.
// Linux and other Unix: $XDG_STATE_HOME/tolvo when that is an absolute path, else
// ~/.local/state/tolvo.
std::string state_folder();

}  // namespace tolvo
