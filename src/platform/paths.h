#pragma once

#include <string>
#include <vector>

namespace tolvo {

// The user's home folder: $HOME (USERPROFILE on Windows), else the password database.
std::string home_dir();

// The folder that holds the running program.
std::string executable_dir();

// Resolves a data file shipped with the program: beside it in a build tree, in
// <prefix>/share/tolvo when installed.
std::string resource_path(const std::vector<std::string>& parts);

// Writes `data` to `path` through a temporary file in the same folder that is renamed over the
// old file, so a reader never meets a half-written file; the data is synced before the rename
// and the folder after it. A temporary file left over by an earlier, interrupted write is
// replaced. The temporary file is created with
// `mode`; when `keep_mode_of_existing` is true and the file exists, its permission bits are
// applied before the rename. Throws std::system_error on failure, leaving the old file intact.
void write_file_atomically(const std::string& path, const std::string& data, unsigned mode,
                           const std::string& tmp_suffix = ".tmp",
                           bool keep_mode_of_existing = false);

}  // namespace tolvo
