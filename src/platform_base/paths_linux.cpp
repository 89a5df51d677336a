/*
 * Finds a base folder from an XDG variable or the home folder, and the running program's own
 * folder from /proc.
 */
#include <filesystem>
#include <string>
#include <system_error>

#include "platform_base/paths.h"

namespace tolvo {

std::filesystem::path xdg_base_folder(const char* variable,
                                      const std::filesystem::path& below_home) {
  const std::string xdg = env_utf8(variable).value_or("");
  // A relative value counts as unset: "conf" gives the home folder joined with `below_home`.
  if (!xdg.empty() && path_from_utf8(xdg).is_absolute()) return path_from_utf8(xdg);
  return path_from_utf8(home_dir()) / below_home;
}

std::string executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec).string();
  return exe.parent_path().string();
}

}  // namespace tolvo
