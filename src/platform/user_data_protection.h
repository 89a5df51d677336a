#pragma once
// Data that Windows sealed to the signed-in user (its Data Protection API). Only Windows can
// open it: one file per side (user_data_protection_win.cpp, _posix.cpp), chosen by the build.

#include <optional>
#include <string>
#include <string_view>

namespace tolvo {

// Whether this system can open such data at all.
bool user_data_protection_available();

struct UnprotectedData {
  std::optional<std::string> bytes;  // the plain bytes; nothing when the system refused
  unsigned long error = 0;           // the system's error code when it refused
};

// Opens `sealed` with the extra entropy it was sealed under, without asking the user. Throws
// only when memory for the result runs out.
UnprotectedData unprotect_user_data(std::string_view sealed, std::string_view entropy);

}  // namespace tolvo
