#include "platform_base/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform_base/stat_times_internal.h"

namespace tolvo {

int open_read_only(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO waits for a writer: one put where a file was listed
  // would hold the caller indefinitely. The check is on the open descriptor, so a path swapped
  // after any earlier look is caught too.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  const int err = ::fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EINVAL;
  if (err != 0) {
    ::close(fd);
    errno = err;
    return -1;
  }
  // A regular file ignores the flag; cleared so the descriptor is an ordinary blocking one.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::int64_t read_at_offset(int fd, char* dst, std::size_t n, std::uint64_t offset) {
  return ::pread(fd, dst, n, static_cast<off_t>(offset));
}

void close_file(int fd) {
  ::close(fd);
}

namespace {

FileIdentity identity_of(const struct stat& st) {
  FileIdentity id;
  id.exists = true;
  id.device = static_cast<std::uint64_t>(st.st_dev);
  id.file = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  const FileTime modified = detail::modified_time(st);
  id.modified_s = modified.sec;
  id.modified_ns = modified.nsec;
  return id;
}

}  // namespace

FileIdentity identify_open_file(int fd) {
  struct stat st;
  return ::fstat(fd, &st) == 0 ? identity_of(st) : FileIdentity{};
}

FileIdentity identify_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? identity_of(st) : FileIdentity{};
}

}  // namespace tolvo
