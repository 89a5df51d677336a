/*
 * Walks an open folder with readdir and hands each entry to the visitor at once, so nothing is
 * collected or sorted. The kind from d_type stands until a stat succeeds; from then on kind and
 * status both come from that one stat. Stats go through the folder's descriptor, so names are
 * never joined to the path.
 */
#include "platform_base/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform_base/stat_times_internal.h"

namespace tolvo {

namespace {

EntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryKind::REGULAR_FILE;
  if (S_ISDIR(mode)) return EntryKind::DIRECTORY;
  return EntryKind::OTHER;
}

FileStatus status_of(const struct stat& st) {
  FileStatus s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.device = static_cast<std::uint64_t>(st.st_dev);
  s.file_id = static_cast<std::uint64_t>(st.st_ino);
  s.modified = detail::modified_time(st);
  s.changed = detail::changed_time(st);
  return s;
}

}  // namespace

// The kind comes with the name on most file systems (d_type): only links, entries of unknown
// kind and the entries the caller asks about cost a stat.
bool list_folder(const std::string& path, const std::function<bool(std::string_view)>& want_status,
                 const std::function<void(const DirEntry&)>& visit) {
  DIR* d = ::opendir(path.c_str());
  if (!d) return false;
  const int dfd = ::dirfd(d);
  while (dirent* ent = ::readdir(d)) {
    const char* name = ent->d_name;
    // Other dot names stay in: "..a" has 'a' at name[2], so it is visited.
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    DirEntry entry;
    entry.name = name;
    struct stat st {};
    bool have_stat = false;
    switch (ent->d_type) {
      case DT_DIR:
        entry.kind = EntryKind::DIRECTORY;
        break;
      case DT_REG:
        entry.kind = EntryKind::REGULAR_FILE;
        break;
      case DT_LNK:
        entry.link = true;
        have_stat = ::fstatat(dfd, name, &st, 0) == 0;
        break;
      case DT_UNKNOWN:
        // Looked at without following first, since a followed stat could not show that the name is
        // a link.
        if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          entry.link = S_ISLNK(st.st_mode);
          have_stat = entry.link ? ::fstatat(dfd, name, &st, 0) == 0 : true;
        }
        break;
      default:
        break;
    }
    if (!have_stat && entry.kind != EntryKind::DIRECTORY && want_status &&
        want_status(entry.name)) {
      have_stat = ::fstatat(dfd, name, &st, 0) == 0;
      if (!have_stat) entry.kind = EntryKind::OTHER;  // gone since, or a link to nowhere
    }
    // A link to a folder ends up as DIRECTORY here, with `link` still true.
    if (have_stat) {
      entry.kind = kind_of(st.st_mode);
      entry.has_status = true;
      entry.status = status_of(st);
    }
    visit(entry);
  }
  ::closedir(d);
  // readdir also gives null on an error, so a listing cut short returns true.
  return true;
}

}  // namespace tolvo
