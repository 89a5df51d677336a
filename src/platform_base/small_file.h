#pragma once

#include <cstddef>
#include <string>

#include "platform_base/file_read.h"

// Reading a whole settings-sized file that someone else controls: it may have been replaced by
// a pipe, a device or a link to one, or have grown without bound. Such a file is refused rather
// than waited on or read to the end.

namespace tolvo {

struct SmallFileRead {
  enum class Status {
    OK,           // `data` holds the whole file
    MISSING,      // no file (or a link to nothing) at the path
    NOT_REGULAR,  // a FIFO, a device, a folder, a socket: never opened for a blocking read
    TOO_LARGE,    // more than `max_bytes`
    UNREADABLE,   // any other failure; `error` holds errno
  };
  Status status = Status::UNREADABLE;
  std::string data;
  int error = 0;
  // The version of what stands at the path (of the file read, taken before its first byte), so
  // that a writer can tell whether it is still there; `exists` false when MISSING.
  FileIdentity identity;
};

// Reads `path` (links followed) when it is a regular file of at most `max_bytes` bytes. The open
// never blocks, and what it opened is checked before a byte is read.
SmallFileRead read_small_file(const std::string& path, std::size_t max_bytes);

}  // namespace tolvo
