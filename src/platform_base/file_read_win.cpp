#include "platform_base/file_read.h"

#include "platform_base/windows_text.h"
// windows.h first: the C runtime's headers below come after it.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>

namespace tolvo {

int open_read_only(const std::string& path) {
  const std::wstring wpath = widen(path);
  // Shared for deletion too: a writer replaces a file by renaming a new one over it, which
  // Windows refuses while a reader holds the old one without that share.
  const HANDLE h = CreateFileW(wpath.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A folder cannot be opened as a file, and says "access denied"; what it is, is not a file.
    const DWORD attributes = GetFileAttributesW(wpath.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      errno = EINVAL;
    } else if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
               error == ERROR_INVALID_NAME) {
      errno = ENOENT;
    } else if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
      errno = EACCES;
    } else {
      errno = EIO;
    }
    return -1;
  }
  const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    errno = EMFILE;
    return -1;
  }
  struct _stat64 st;
  const int err = ::_fstat64(fd, &st) != 0             ? errno
                  : (st.st_mode & _S_IFMT) == _S_IFREG ? 0
                                                       : EINVAL;
  if (err != 0) {
    ::_close(fd);
    errno = err;
    return -1;
  }
  return fd;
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
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, DWORD{1} << 30));
  DWORD got = 0;
  if (!ReadFile(h, dst, want, &got, &at)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return 0;
    errno = EIO;
    return -1;
  }
  return got;
}

void close_file(int fd) {
  ::_close(fd);
}

namespace {

FileIdentity identify_handle(HANDLE h) {
  FileIdentity id;
  BY_HANDLE_FILE_INFORMATION info{};
  if (h == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(h, &info)) return id;
  id.exists = true;
  id.device = info.dwVolumeSerialNumber;
  id.file = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  id.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  // In steps of 100 ns since 1601.
  const std::uint64_t ticks = (std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                              info.ftLastWriteTime.dwLowDateTime;
  id.modified_s = static_cast<std::int64_t>(ticks / 10'000'000);
  id.modified_ns = static_cast<std::int64_t>(ticks % 10'000'000) * 100;
  return id;
}

}  // namespace

FileIdentity identify_open_file(int fd) {
  return identify_handle(reinterpret_cast<HANDLE>(::_get_osfhandle(fd)));
}

FileIdentity identify_file(const std::string& path) {
  // Attributes only, shared every way: looking never stands in the way of a writer.
  const HANDLE h = CreateFileW(widen(path).c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return FileIdentity{};
  const FileIdentity id = identify_handle(h);
  CloseHandle(h);
  return id;
}

}  // namespace tolvo
