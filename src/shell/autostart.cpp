#include "shell/autostart.h"

#include <filesystem>
#include <memory>

namespace tolvo {
namespace {

// The name of the value under the Run key.
constexpr const char* RUN_VALUE_NAME = "Tolvo";

}  // namespace

#ifdef _WIN32
// The registry layer and the executable path live in autostart_win.cpp.
std::unique_ptr<RunKey> _open_user_run_key();
std::string _running_executable_path();
#else
namespace {
std::string _running_executable_path() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.string();
}
}  // namespace
#endif

bool autostart_supported() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

std::string _build_autostart_command_for(const std::string& executable_path) {
  return "\"" + executable_path + "\"";
}

std::string _build_autostart_command() {
  return _build_autostart_command_for(_running_executable_path());
}

bool _is_autostart_enabled_in(RunKey& key) {
  std::string value;
  return key.read(RUN_VALUE_NAME, value) == RunKey::Result::ok && !value.empty();
}

bool _set_autostart_in(RunKey& key, bool enabled, const std::string& command) {
  if (enabled) return key.write(RUN_VALUE_NAME, command) == RunKey::Result::ok;
  RunKey::Result r = key.remove(RUN_VALUE_NAME);
  return r == RunKey::Result::ok || r == RunKey::Result::not_found;
}

bool is_autostart_enabled() {
#ifdef _WIN32
  auto key = _open_user_run_key();
  return key && _is_autostart_enabled_in(*key);
#else
  return false;
#endif
}

bool set_autostart(bool enabled) {
#ifdef _WIN32
  auto key = _open_user_run_key();
  return key && _set_autostart_in(*key, enabled, _build_autostart_command());
#else
  (void)enabled;
  return false;
#endif
}

}  // namespace tolvo
