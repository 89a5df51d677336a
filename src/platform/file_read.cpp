/*
 * Opens files read-only and reads them at explicit offsets, through the Windows API or POSIX calls
 * behind the same three functions.
 */
#include "platform/file_read.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#ifdef _WIN32
#include <io.h>

#include "platform/windows_text.h"
#else
#include <unistd.h>
#endif

namespace tolvo {

#ifdef _WIN32

int open_read_only(const std::string& path) {
  return ::_wopen(widen(path).c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
}

std::int64_t read_at_offset(int fd, char* dst, std::size_t n, std::uint64_t offset) {
  const HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  if (h == INVALID_HANDLE_VALUE) {
    errno = EBADF;
    return -1;
  }
  // The offset travels with the call, as with pread.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(offset);
  // The 64-bit offset is split in two: 0x100000005 gives OffsetHigh 1 and Offset 5.
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  // ReadFile counts in 32 bits, so one call asks for at most 1 GiB; a larger request comes back
  // short.
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, DWORD{1} << 30));
  DWORD got = 0;
  if (!ReadFile(h, dst, want, &got, &at)) {
    // Reading past the end with an explicit offset fails here, where pread returns 0.
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    errno = EIO;
    return -1;
  }
  return got;
}

void close_file(int fd) {
  ::_close(fd);
}

#else

int open_read_only(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

std::int64_t read_at_offset(int fd, char* dst, std::size_t n, std::uint64_t offset) {
  return ::pread(fd, dst, n, static_cast<off_t>(offset));
}

void close_file(int fd) {
  ::close(fd);
}

#endif

}  // namespace tolvo
