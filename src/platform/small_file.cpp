#include "platform/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#ifdef _WIN32
#include <io.h>

#include "platform/windows_text.h"
#else
#include <unistd.h>
#endif

namespace tolvo {

namespace {

SmallFileRead failed(SmallFileRead::Status status, int error = 0) {
  SmallFileRead out;
  out.status = status;
  out.error = error;
  return out;
}

}  // namespace

#ifdef _WIN32

SmallFileRead read_small_file(const std::string& path, std::size_t max_bytes) {
  const std::wstring wpath = widen(path);
  // A named pipe lives under \\.\pipe\, never at a file path, and a device name (CON, NUL) is
  // no regular file: the check of the open descriptor below refuses both.
  const int fd = ::_wopen(wpath.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    const int err = errno;
    return failed(
        err == ENOENT ? SmallFileRead::Status::MISSING : SmallFileRead::Status::UNREADABLE, err);
  }
  struct _stat64 st {};
  if (::_fstat64(fd, &st) != 0) {
    const int err = errno;
    ::_close(fd);
    return failed(SmallFileRead::Status::UNREADABLE, err);
  }
  if ((st.st_mode & _S_IFMT) != _S_IFREG) {
    ::_close(fd);
    return failed(SmallFileRead::Status::NOT_REGULAR);
  }
  SmallFileRead out;
  char buf[8192];
  for (;;) {
    const int n = ::_read(fd, buf, sizeof buf);
    if (n < 0) {
      const int err = errno;
      ::_close(fd);
      return failed(SmallFileRead::Status::UNREADABLE, err);
    }
    if (n == 0) break;
    if (out.data.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::_close(fd);
      return failed(SmallFileRead::Status::TOO_LARGE);
    }
    out.data.append(buf, static_cast<std::size_t>(n));
  }
  ::_close(fd);
  out.status = SmallFileRead::Status::OK;
  return out;
}

#else

SmallFileRead read_small_file(const std::string& path, std::size_t max_bytes) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer, for ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    const int err = errno;
    return failed(
        err == ENOENT ? SmallFileRead::Status::MISSING : SmallFileRead::Status::UNREADABLE, err);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return failed(SmallFileRead::Status::UNREADABLE, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return failed(SmallFileRead::Status::NOT_REGULAR);
  }
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) {
    ::close(fd);
    return failed(SmallFileRead::Status::TOO_LARGE);
  }
  // The size may still change while it is read: the count of bytes read is what is capped.
  SmallFileRead out;
  out.data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return failed(SmallFileRead::Status::UNREADABLE, err);
    }
    if (n == 0) break;
    if (out.data.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return failed(SmallFileRead::Status::TOO_LARGE);
    }
    out.data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  out.status = SmallFileRead::Status::OK;
  return out;
}

#endif

}  // namespace tolvo
