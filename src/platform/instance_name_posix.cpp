#include <unistd.h>

#include <string>

#include "platform/instance_name.h"
#include "platform_base/paths.h"

namespace tolvo {
namespace {

// A socket address holds about 104 bytes on macOS (108 on Linux), terminator included.
constexpr std::size_t MAX_SOCKET_PATH = 100;

}  // namespace

std::string instance_socket_name() {
  const std::string runtime = env_utf8("XDG_RUNTIME_DIR").value_or("");
  const std::string in_runtime =
      runtime + "/tolvo-daemon-" + detail::settings_folder_tag() + ".sock";
  if (!runtime.empty() && runtime.front() == '/' && in_runtime.size() <= MAX_SOCKET_PATH &&
      ::access(runtime.c_str(), W_OK | X_OK) == 0) {
    return in_runtime;
  }
  return "tolvo-daemon-" + std::to_string(::getuid()) + "-" + detail::settings_folder_tag();
}

void allow_foreground_handover() {}

}  // namespace tolvo
