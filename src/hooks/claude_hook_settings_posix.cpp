#include <filesystem>
#include <string>
#include <string_view>

#include "hooks/claude_hook_settings_internal.h"

namespace tolvo::detail {

const char* hook_program_file_name() {
  return "tolvo-hook";
}

bool folder_marked_read_only(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::is_directory(st)) return false;
  return (st.permissions() & (fs::perms::owner_write | fs::perms::group_write |
                              fs::perms::others_write)) == fs::perms::none;
}

// Claude Code runs a command through sh: a path of plain characters as it is; any other in
// single quotes, where every byte is itself, and a single quote is closed, escaped and opened
// again.
std::string shell_word(const std::string& path) {
  constexpr std::string_view PLAIN =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-./:+,=@%";
  if (!path.empty() && path.find_first_not_of(PLAIN) == std::string::npos) return path;
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace tolvo::detail
