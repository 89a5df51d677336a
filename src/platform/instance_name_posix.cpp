#include <unistd.h>

#include <string>

#include "platform/instance_name.h"
#include "platform_base/paths.h"
#include "platform_base/settings_folder.h"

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
  // Not the shared temporary folder, where another user could take the name first: beside the
  // settings file, in a folder of the user's own (the instance lock lies there too).
  const std::string folder = settings_folder();
  const std::string in_settings = folder + "/tolvo-daemon.sock";
  if (!folder.empty() && folder.front() == '/' && in_settings.size() <= MAX_SOCKET_PATH) {
    return in_settings;
  }
  return "";  // no second start is answered: each runs as it would without one
}

void allow_foreground_handover() {}

}  // namespace tolvo
