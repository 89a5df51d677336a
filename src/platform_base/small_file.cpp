#include "platform_base/small_file.h"

#include <cerrno>

#include "platform_base/file_read.h"

namespace tolvo {

namespace {

SmallFileRead failed(SmallFileRead::Status status, int error, const FileIdentity& identity) {
  SmallFileRead out;
  out.status = status;
  out.error = error;
  out.identity = identity;
  return out;
}

}  // namespace

SmallFileRead read_small_file(const std::string& path, std::size_t max_bytes) {
  // The open neither waits on a FIFO nor hands back anything but a regular file.
  const int fd = open_read_only(path);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT) return failed(SmallFileRead::Status::MISSING, err, FileIdentity{});
    // Whatever stands there, so that a writer can tell whether it is still there.
    const FileIdentity there = identify_file(path);
    if (err == EINVAL) return failed(SmallFileRead::Status::NOT_REGULAR, 0, there);
    return failed(SmallFileRead::Status::UNREADABLE, err, there);
  }
  // The size may change while the file is read: what is capped is the count of bytes read.
  SmallFileRead out;
  // Taken first: a write in place while the bytes are read then shows as a newer version.
  out.identity = identify_open_file(fd);
  char buf[8192];
  for (;;) {
    const std::int64_t n = read_at_offset(fd, buf, sizeof buf, out.data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      close_file(fd);
      return failed(SmallFileRead::Status::UNREADABLE, err, out.identity);
    }
    if (n == 0) break;
    if (out.data.size() + static_cast<std::size_t>(n) > max_bytes) {
      close_file(fd);
      return failed(SmallFileRead::Status::TOO_LARGE, 0, out.identity);
    }
    out.data.append(buf, static_cast<std::size_t>(n));
  }
  close_file(fd);
  out.status = SmallFileRead::Status::OK;
  return out;
}

}  // namespace tolvo
