#pragma once
// Paths taken apart as text: which characters separate a path's parts on this system.

#include <string_view>

namespace tolvo {

#ifdef _WIN32
inline constexpr std::string_view PATH_SEPARATORS = "/\\";
#else
inline constexpr std::string_view PATH_SEPARATORS = "/";
#endif

inline bool is_path_separator(char c) {
  return PATH_SEPARATORS.find(c) != std::string_view::npos;
}

}  // namespace tolvo
