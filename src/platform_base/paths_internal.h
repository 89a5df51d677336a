#pragma once
// The steps of write_file_atomically that each system takes its own way (paths_posix.cpp,
// paths_win.cpp); paths.cpp puts them together. Included by those files and their tests only.

#include <string>

namespace tolvo::detail {

// A file just created for writing, that no other writer has open.
struct NewFile {
  int fd = -1;
  std::string path;
};

// Creates a file named `stem` followed by a unique part, exclusively, with no permission beyond
// `mode` (on Windows: read-only unless `mode` lets the owner write). Throws std::system_error
// ("cannot create <name>") when it cannot.
NewFile create_unique_file(const std::string& stem, unsigned mode);

// Writes all of `data` to `fd`, puts it on the disk and closes `fd`, whichever step fails.
// False, with errno saying why, when a step failed.
bool write_sync_close(int fd, const std::string& data);

// Gives the file `to` the permission bits of the file `from`, when `from` exists.
void copy_permissions(const std::string& from, const std::string& to);

// Deletes the file `path`; what cannot be deleted stays.
void remove_file(const std::string& path);

}  // namespace tolvo::detail
