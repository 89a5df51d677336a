#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Reading a file at any offset, as the log scan reads its files: by descriptor, so that one open
// serves many reads, none of which moves a shared file position.

namespace tolvo {

// Opens `path` for reading only, kept from child processes; -1 (errno set) when it cannot be.
// Only regular files are opened: anything else (a FIFO, a device, a folder) gives -1 with errno
// EINVAL, at once, even when the path was swapped after the caller last looked at it.
int open_read_only(const std::string& path);

// Reads up to `n` bytes at `offset`: the count read, 0 at the end of the file, -1 with errno set
// on failure (EINTR included: the caller decides whether to try again).
std::int64_t read_at_offset(int fd, char* dst, std::size_t n, std::uint64_t offset);

void close_file(int fd);

// What tells one version of a file from the next, for a writer that merged what it read and
// must not replace a newer version with that merge: a rename over the file gives another file,
// a write in place another size or modification time (kept to the nanosecond, or to the
// system's finest step).
struct FileIdentity {
  bool exists = false;  // false also when the file could not be looked at
  std::uint64_t device = 0;
  std::uint64_t file = 0;  // the inode, or the file index on Windows
  std::uint64_t size = 0;
  std::int64_t modified_s = 0;
  std::int64_t modified_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file open as `fd` (from open_read_only).
FileIdentity identify_open_file(int fd);

// The identity of the file at `path` (links followed); `exists` false when there is none.
FileIdentity identify_file(const std::string& path);

}  // namespace tolvo
