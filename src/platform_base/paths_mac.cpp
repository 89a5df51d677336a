#include <mach-o/dyld.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform_base/paths.h"

namespace tolvo {

std::string executable_dir() {
  std::error_code ec;
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // asks for the size
  std::string buffer(size, '\0');
  if (size == 0 || _NSGetExecutablePath(buffer.data(), &size) != 0)
    return std::filesystem::current_path(ec).string();
  if (std::size_t end = buffer.find('\0'); end != std::string::npos) buffer.resize(end);
  // The path the program was started by, links included: the folder is the real file's.
  std::filesystem::path exe = std::filesystem::canonical(buffer, ec);
  if (ec) exe = buffer;
  return exe.parent_path().string();
}

}  // namespace tolvo
