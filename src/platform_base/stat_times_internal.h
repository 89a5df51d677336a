#pragma once
// The times of a POSIX file status, whose fields Linux and macOS name differently
// (stat_times_linux.cpp, stat_times_mac.cpp). Included by the _posix files of platform_base only.

#include <sys/stat.h>

#include "platform_base/dir_listing.h"

namespace tolvo::detail {

// When the file's content last changed (mtime).
FileTime modified_time(const struct stat& st);
// When the file's status last changed (ctime).
FileTime changed_time(const struct stat& st);

}  // namespace tolvo::detail
