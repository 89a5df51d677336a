#include <string>

#include "hooks/claude_hook_settings_internal.h"

namespace tolvo::detail {

const char* hook_program_file_name() {
  return "tolvo-hook";
}

// Claude Code runs a command through sh: in single quotes every byte is itself, and a single
// quote is closed, escaped and opened again.
std::string shell_quoted(const std::string& path) {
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
