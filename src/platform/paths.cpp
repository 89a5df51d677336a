#include "platform/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

namespace tolvo {

std::string home_dir() {
#ifdef _WIN32
  if (const char* p = std::getenv("USERPROFILE"); p && *p) return p;
#endif
  if (const char* p = std::getenv("HOME"); p && *p) return p;
#ifndef _WIN32
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
#endif
  return ".";
}

std::string executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec).string();
  return exe.parent_path().string();
}

void write_file_atomically(const std::string& path, const std::string& data, unsigned mode,
                           const std::string& tmp_suffix, bool keep_mode_of_existing) {
  const std::string tmp = path + tmp_suffix;
  auto fail = [&](const std::string& what) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), what + " " + tmp);
  };
  // A writer killed before its rename leaves its temporary file behind, possibly already with
  // the old file's bits, read-only ones included. It is replaced, never written into: one
  // leftover must not cost a write (for the credentials, a refresh token already spent).
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot create");
  ::fchmod(fd, mode);  // the umask may have taken bits; never more than `mode`
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      fail("cannot write");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) fail("cannot write");
  if (keep_mode_of_existing) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) ::chmod(tmp.c_str(), st.st_mode & 07777);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) fail("cannot replace " + path + " with");
#ifndef _WIN32
  // The rename is a change of the folder: until the folder reaches the disk, a power cut can
  // bring the old file back after the new one was reported written. The file is replaced
  // already, so a folder that cannot be synced (some file systems refuse) is no error.
  const std::string folder = std::filesystem::path(path).parent_path().string();
  int dir_fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
#endif
}

std::string resource_path(const std::vector<std::string>& parts) {
  std::filesystem::path code_dir = executable_dir();
  std::vector<std::filesystem::path> bases;
  // Installed from a package: <prefix>/bin/tolvo-daemon with data in <prefix>/share/tolvo.
  std::filesystem::path packaged = code_dir.parent_path() / "share" / "tolvo";
  std::error_code ec;
  if (code_dir.filename() == "bin" && std::filesystem::is_directory(packaged, ec))
    bases.push_back(packaged);
  bases.push_back(code_dir.parent_path());
  bases.push_back(code_dir);
  auto join = [&](std::filesystem::path base) {
    for (const auto& p : parts) base /= p;
    return base;
  };
  for (const auto& base : bases) {
    std::filesystem::path candidate = join(base);
    if (std::filesystem::exists(candidate, ec)) return candidate.string();
  }
  return join(bases.front()).string();
}

}  // namespace tolvo
