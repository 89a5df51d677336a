#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/paths.h"

namespace tolvo {

void replace_file_with(const std::string& replacement, const std::string& target) {
  if (::rename(replacement.c_str(), target.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot replace " + target + " with " + replacement);
  }
  // The rename is a change of the folder: until the folder reaches the disk, a power cut can
  // bring the old file back after the new one was reported written. The file is replaced
  // already, so a folder that cannot be synced (some file systems refuse) is no error.
  const std::string folder = std::filesystem::path(target).parent_path().string();
  int dir_fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
}

}  // namespace tolvo
