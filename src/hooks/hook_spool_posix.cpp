#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>

#include "hooks/hook_spool_internal.h"
#include "platform_base/paths.h"

namespace tolvo::detail {

namespace {

bool own_private_folder(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // One made by hand or by an old umask: nobody else may list it or put files in it.
  if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) return false;
  return true;
}

}  // namespace

bool prepare_spool_folder(const std::string& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return false;
    try {
      create_private_folders(folder);
    } catch (const std::system_error&) {
      return false;
    }
  }
  return own_private_folder(folder);
}

bool write_spool_file(const std::string& temporary, const std::string& final_path,
                      const std::string& data) {
  const int fd = ::open(temporary.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);  // the umask may have taken the owner's own bits
  const char* p = data.data();
  std::size_t left = data.size();
  bool ok = true;
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // No fsync: an event is worth a few seconds, and a power cut ends the wait it reports anyway.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temporary.c_str(), final_path.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

std::optional<std::string> read_spool_file(const std::string& path, std::size_t max_bytes) {
  // O_NONBLOCK: a FIFO put in the folder never holds the daemon; O_NOFOLLOW: a link is refused.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      static_cast<std::size_t>(st.st_size) <= max_bytes) {
    std::string data(max_bytes + 1, '\0');
    std::size_t got = 0;
    bool ok = true;
    while (got < data.size()) {
      const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (ok && got <= max_bytes) {  // grown since the fstat: refused as well
      data.resize(got);
      out = std::move(data);
    }
  }
  ::close(fd);
  return out;
}

void remove_spool_entry(const std::string& path) {
  ::unlink(path.c_str());
}

unsigned long process_id() {
  return static_cast<unsigned long>(::getpid());
}

}  // namespace tolvo::detail
