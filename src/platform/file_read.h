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

}  // namespace tolvo
