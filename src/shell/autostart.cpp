/*
 * Login autostart is switched and queried here through one named value, which is written, removed
 * or read by way of a RunKey. The public functions open the user's key and pass it to the detail
 * functions, which decide the outcome. A key that could not be opened gives false.
 */
#include "shell/autostart.h"

#include <memory>

#include "platform/run_key.h"
#include "shell/autostart_detail.h"

namespace tolvo {
namespace {

// The name of the value under the Run key.
constexpr const char* RUN_VALUE_NAME = "Tolvo";

}  // namespace

bool autostart_supported() {
  return user_run_key_available();
}

std::string detail::build_autostart_command_for(const std::string& executable_path) {
  return login_command_for(executable_path);
}

std::string detail::_build_autostart_command() {
  return build_autostart_command_for(running_executable_path());
}

bool detail::is_autostart_enabled_in(RunKey& key) {
  std::string value;
  return key.read(RUN_VALUE_NAME, value) == RunKey::Result::ok && !value.empty();
}

bool detail::set_autostart_in(RunKey& key, bool enabled, const std::string& command) {
  if (enabled) return key.write(RUN_VALUE_NAME, command) == RunKey::Result::ok;
  RunKey::Result r = key.remove(RUN_VALUE_NAME);
  return r == RunKey::Result::ok || r == RunKey::Result::not_found;
}

bool is_autostart_enabled() {
  auto key = open_user_run_key();
  return key && detail::is_autostart_enabled_in(*key);
}

bool set_autostart(bool enabled) {
  auto key = open_user_run_key();
  // The command is built from the running program's path on each call with an open key, even when
  // turning autostart off leaves it unused.
  return key && detail::set_autostart_in(*key, enabled, detail::_build_autostart_command());
}

}  // namespace tolvo
