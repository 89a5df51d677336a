#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform_base/file_read.h"

namespace tolvo {

// Paths and environment values are UTF-8 text inside the program on every system; these cross
// the boundary to std::filesystem and the environment (on Windows through UTF-16, never the
// ANSI code page).
std::filesystem::path path_from_utf8(const std::string& text);
std::string path_to_utf8(const std::filesystem::path& path);
// std::nullopt when the variable is not set.
std::optional<std::string> env_utf8(const char* name);

// The user's home folder: $HOME (USERPROFILE on Windows), else the password database.
std::string home_dir();

// Linux and other Unix: an XDG base folder, the variable's value when that is an absolute path,
// else `below_home` under the home folder (".config" for XDG_CONFIG_HOME, say).
std::filesystem::path xdg_base_folder(const char* variable,
                                      const std::filesystem::path& below_home);

// The folder that holds the running program.
std::string executable_dir();

// Resolves a data file shipped with the program: beside it in a build tree, in
// <prefix>/share/tolvo when installed.
std::string resource_path(const std::vector<std::string>& parts);

// Creates the folder `path` and any missing parents, each readable, writable and enterable by
// its owner only whatever the umask (on Windows: with the access list it inherits). Folders that
// exist keep their mode. Throws std::system_error when a folder cannot be created.
void create_private_folders(const std::string& path);

// Appends `data` to the file `path` with one write, creating the file when missing, and closes
// it again. The file is readable and writable by its owner only afterwards, whatever the umask
// and whatever mode it had (on Windows: with the access list it inherits). Throws
// std::system_error when the file cannot be opened or written whole.
void append_to_private_file(const std::string& path, const std::string& data);

// The file a path names once the links at its end are followed: a dotfile manager's link is
// written through, never replaced by a file of its own. A link to nothing gives where it points
// (the file a write creates). Throws std::system_error on a loop of links.
std::string resolve_links(const std::string& path);

// Writes `data` to `path` through a temporary file in the same folder that is renamed over the
// old file, so a reader never meets a half-written file; the data is synced before the rename
// and the folder after it. When `path` is a link, the file it points to is the one replaced (see
// resolve_links). Each write creates a temporary file of its own, named after the file, then
// `tmp_suffix`, then a unique part, so that two writers never touch each other's. The
// temporary file is created with `mode`; when `keep_mode_of_existing` is true and the file
// exists, its permission bits are applied before the rename. Throws std::system_error on
// failure, leaving the old file intact and no temporary file behind.
void write_file_atomically(const std::string& path, const std::string& data, unsigned mode,
                           const std::string& tmp_suffix = ".tmp",
                           bool keep_mode_of_existing = false);

// Puts the file `replacement` in place of `target` (in the same folder) in one step, so that a
// reader meets either the old file or the new one, and returns once the change is on the disk.
// A reader that holds the old file open goes on reading the old bytes: on Windows this needs a
// rename with POSIX semantics (Windows 10 and later, NTFS) and readers that share the file for
// deletion, as ours do; elsewhere, and for a reader that does not share it, the replace is
// tried again while the old file is held open, for at most 2 seconds. Throws std::system_error,
// leaving both files where they were.
void replace_file_with(const std::string& replacement, const std::string& target);

// write_file_atomically for a writer that merged `data` from the version of the file it read
// (`read`, from read_small_file): just before the rename the file is looked at once more, and
// when another program has replaced or changed it meanwhile nothing is written and the result
// is false, so that the caller reads and merges again instead of putting older data over the
// newer version. True once written; failures throw as write_file_atomically's do.
bool replace_file_if_unchanged(const std::string& path, const std::string& data, unsigned mode,
                               const std::string& tmp_suffix, bool keep_mode_of_existing,
                               const FileIdentity& read);

// Runs `hook` with the file's path at the moment replace_file_if_unchanged looks at the file
// once more, where another program's write is to land in a test. Empty: none.
void set_before_replace_hook_for_testing(std::function<void(const std::string&)> hook);

// Deletes the temporary files that writes of `path` with `tmp_suffix` left behind when their
// writer was killed (see write_file_atomically). Only for a caller that holds the lock every
// writer of the file takes: another writer's temporary file is otherwise still in use. Never
// throws: what cannot be deleted stays.
void remove_leftover_temporaries(const std::string& path, const std::string& tmp_suffix);

}  // namespace tolvo
