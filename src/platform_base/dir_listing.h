#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tolvo {

// What a folder entry leads to. A symbolic link (on Windows also a junction) counts as what it
// points to.
enum class EntryKind : std::uint8_t { REGULAR_FILE, DIRECTORY, OTHER };

// A time as seconds and nanoseconds since 1970-01-01 UTC.
struct FileTime {
  std::int64_t sec = 0;
  std::int64_t nsec = 0;
  friend bool operator==(const FileTime&, const FileTime&) = default;
  double seconds() const { return static_cast<double>(sec) + static_cast<double>(nsec) * 1e-9; }
};

// Enough of a file's status to tell whether it is still the file, with the content, that was
// read before.
struct FileStatus {
  std::uint64_t size = 0;
  FileTime modified;
  // Which file it is: device and inode number (on Windows the volume's serial number and the
  // file id), and when its metadata last changed (ctime; on Windows the change time). A changed
  // permission shows in `changed` alone.
  std::uint64_t device = 0;
  std::uint64_t file_id = 0;
  FileTime changed;
};

struct DirEntry {
  std::string_view name;  // as stored (UTF-8 on Windows); valid only during the visit
  EntryKind kind = EntryKind::OTHER;
  bool link = false;  // the name is a link; `kind` and `status` are its target's
  // `status` is filled: always for the entries `want_status` picked whose target exists, and
  // for others where the listing had it anyway (links that lead somewhere, for one).
  bool has_status = false;
  FileStatus status;
};

// Calls `visit` for every entry of one folder but "." and "..", in the order the system hands
// them out: none is promised, so a caller that needs one sorts (byte order of the UTF-8 names
// is the same everywhere). Links are followed for the kind and the status; a link that leads
// nowhere is OTHER without a status. `want_status(name)` picks the entries, other than
// directories, whose status is read; on POSIX systems an entry it passes over costs nothing
// beyond the listing, as long as the file system reports kinds with the names. Returns false
// when the folder cannot be listed (missing, not a folder, no permission).
bool list_folder(const std::string& path, const std::function<bool(std::string_view)>& want_status,
                 const std::function<void(const DirEntry&)>& visit);

}  // namespace tolvo
