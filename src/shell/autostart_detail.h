#pragma once

// The steps of login autostart, for autostart.cpp and its tests only.

#include <string>

#include "platform/run_key.h"

namespace tolvo::detail {

// The entry's command: the running executable's full path, quoted, then --minimized.
std::string _build_autostart_command();
std::string build_autostart_command_for(const std::string& executable_path);

// The store is the Run key of platform/run_key.h; these take it as an argument so tests can
// hand in their own.
bool is_autostart_enabled_in(RunKey& key);
bool set_autostart_in(RunKey& key, bool enabled, const std::string& command);

}  // namespace tolvo::detail
