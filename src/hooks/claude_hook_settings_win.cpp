#include <string>

#include "hooks/claude_hook_settings_internal.h"

namespace tolvo::detail {

const char* hook_program_file_name() {
  return "tolvo-hook.exe";
}

bool folder_marked_read_only(const std::string&) {
  return false;
}

// The shells that may run it (Git Bash, cmd) agree on a path in double quotes with forward
// slashes: Bash would take a backslash for an escape, and both take spaces for word breaks. A
// Windows path cannot hold a double quote.
std::string shell_word(const std::string& path) {
  std::string out = path;
  for (char& c : out)
    if (c == '\\') c = '/';
  return "\"" + out + "\"";
}

}  // namespace tolvo::detail
