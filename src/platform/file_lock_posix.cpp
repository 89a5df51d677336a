#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file_lock.h"
#include "platform/file_lock_internal.h"

namespace tolvo {

namespace detail {

std::optional<std::intptr_t> open_lock_file(const std::string& path) {
  // Not O_NOFOLLOW: the lock file may be where a link points, as the file it guards may be.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return fd;
}

// flock, not fcntl: an fcntl lock belongs to the process, so two threads (a window's save and
// the worker) would both hold it, and closing any descriptor of the file would drop it.
LockTry try_lock(std::intptr_t file) {
  if (::flock(static_cast<int>(file), LOCK_EX | LOCK_NB) == 0) return LockTry::TAKEN;
  return errno == EWOULDBLOCK || errno == EINTR ? LockTry::HELD : LockTry::FAILED;
}

void close_lock_file(std::intptr_t file) {
  ::close(static_cast<int>(file));
}

}  // namespace detail

bool FileLock::set_content(const std::string& text) {
  if (!held()) return false;
  const int fd = static_cast<int>(handle_);
  if (::ftruncate(fd, 0) != 0) return false;
  return ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

void FileLock::release() {
  if (!held()) return;
  // Closing the only descriptor of this open file ends the lock.
  ::close(static_cast<int>(std::exchange(handle_, INVALID)));
}

}  // namespace tolvo
