#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/excerpt.h"
#include "platform_base/paths.h"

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

void create_private_folders(const std::string& path) {
  namespace fs = std::filesystem;
  std::vector<fs::path> missing;
  for (fs::path p = path_from_utf8(path); !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(p, ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Owner-only from the first moment: a folder that others could enter until a later chmod
    // would let them put a file or a link in it first.
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by another thread or program
      throw std::system_error(
          errno, std::generic_category(),
          "cannot create folder " + excerpt(path_to_utf8(*it), PATH_EXCERPT_CHARS));
    }
    ::chmod(it->c_str(), 0700);  // a umask that took the owner's own bits away
  }
  if (!fs::is_directory(path_from_utf8(path))) {
    throw std::system_error(std::make_error_code(std::errc::not_a_directory),
                            "cannot create folder " + excerpt(path, PATH_EXCERPT_CHARS));
  }
}

void append_to_private_file(const std::string& path, const std::string& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot open " + excerpt(path, PATH_EXCERPT_CHARS));
  }
  // Before the data: a file made by an earlier version, or by hand, may be open to others.
  ::fchmod(fd, 0600);
  // O_APPEND puts a single write at the end whole; a short one (a full disk) is reported.
  ssize_t n;
  do {
    n = ::write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  const int err = errno;
  ::close(fd);
  if (n < 0 || static_cast<std::size_t>(n) != data.size()) {
    throw std::system_error(n < 0 ? err : ENOSPC, std::generic_category(),
                            "cannot write " + excerpt(path, PATH_EXCERPT_CHARS));
  }
}

}  // namespace tolvo
