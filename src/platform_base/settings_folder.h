#pragma once
// Where the program keeps its settings, by each system's own convention. One file per system
// (settings_folder_win.cpp, _mac.cpp, _linux.cpp); the build takes the one for its target.

#include <string>

namespace tolvo {

// Windows: %APPDATA%\Tolvo (the roaming profile; without APPDATA, <home>\AppData\Roaming).
// macOS: ~/Library/Application Support/Tolvo.
// Linux and other Unix: $XDG_CONFIG_HOME/tolvo when that is an absolute path, else
// ~/.config/tolvo.
std::string settings_folder();

}  // namespace tolvo
