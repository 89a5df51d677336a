#include <filesystem>
#include <string>
#include <system_error>

#include "platform_base/paths.h"

namespace tolvo {

std::string executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec).string();
  return exe.parent_path().string();
}

}  // namespace tolvo
