#include <string>

#include "hooks/claude_hook_settings_internal.h"

namespace tolvo::detail {

const char* hook_program_file_name() {
  return "tolvo-hook.exe";
}

// A Windows path cannot hold a double quote: in double quotes the shells that read it (cmd, Git
// Bash) take it as one word, its backslashes as they stand.
std::string shell_quoted(const std::string& path) {
  return "\"" + path + "\"";
}

}  // namespace tolvo::detail
