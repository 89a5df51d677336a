#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/excerpt.h"
#include "platform_base/paths.h"
#include "platform_base/paths_internal.h"

namespace tolvo {

namespace {

// Past this many links in a row the chain is taken for a loop, as the kernel takes it.
constexpr int MAX_LINK_HOPS = 40;

}  // namespace

std::string home_dir() {
  if (const char* p = std::getenv("HOME"); p && *p) return p;
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return ".";
}

// Paths and the environment are bytes here, and the program's bytes are UTF-8.
std::filesystem::path path_from_utf8(const std::string& text) {
  return std::filesystem::path(text);
}

std::string path_to_utf8(const std::filesystem::path& path) {
  return path.string();
}

std::optional<std::string> env_utf8(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string resolve_links(const std::string& path) {
  std::filesystem::path p = path_from_utf8(path);
  for (int hops = 0; hops < MAX_LINK_HOPS; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec)) || ec)
      return path_to_utf8(p);
    std::filesystem::path target = std::filesystem::read_symlink(p, ec);
    if (ec) return path_to_utf8(p);
    // A relative target is relative to the link's own folder.
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  throw std::system_error(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                          "cannot follow the links of " + path);
}

namespace detail {

NewFile create_unique_file(const std::string& stem, unsigned mode) {
  // Owner-only until the fchmod below.
  NewFile out{-1, stem + ".XXXXXX"};
  out.fd = ::mkostemp(out.path.data(), O_CLOEXEC);
  if (out.fd < 0) {
    const int err = errno;
    throw std::system_error(err, std::generic_category(), "cannot create " + out.path);
  }
  ::fchmod(out.fd, mode);  // the umask may have taken bits; never more than `mode`
  return out;
}

bool write_sync_close(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Closed whatever the sync gave, with errno telling the first failure.
  const bool synced = ::fsync(fd) == 0;
  const int sync_error = errno;
  const bool closed = ::close(fd) == 0;
  if (!synced) errno = sync_error;
  return synced && closed;
}

void copy_permissions(const std::string& from, const std::string& to) {
  struct stat st {};
  if (::stat(from.c_str(), &st) == 0) ::chmod(to.c_str(), st.st_mode & 07777);
}

void remove_file(const std::string& path) {
  ::unlink(path.c_str());
}

}  // namespace detail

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
