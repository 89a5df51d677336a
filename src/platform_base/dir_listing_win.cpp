#include "platform_base/dir_listing.h"

#include <vector>

#include "platform_base/windows_text.h"

namespace tolvo {

namespace {

// FILETIME ticks (100 ns since 1601-01-01) to the Unix epoch.
FileTime from_ticks(std::int64_t ticks) {
  constexpr std::int64_t TICKS_PER_SECOND = 10000000;
  constexpr std::int64_t EPOCH_TICKS = 116444736000000000LL;
  ticks -= EPOCH_TICKS;
  std::int64_t sec = ticks / TICKS_PER_SECOND;
  std::int64_t rem = ticks % TICKS_PER_SECOND;
  if (rem < 0) {
    rem += TICKS_PER_SECOND;
    --sec;
  }
  return {sec, rem * 100};
}

EntryKind kind_of(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return EntryKind::DIRECTORY;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return EntryKind::OTHER;
  return EntryKind::REGULAR_FILE;
}

// Symbolic links and junctions; other reparse points (cloud placeholders, deduplicated files)
// are the files they stand for.
bool is_link(DWORD attributes, DWORD reparse_tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
         (reparse_tag == IO_REPARSE_TAG_SYMLINK || reparse_tag == IO_REPARSE_TAG_MOUNT_POINT);
}

// The kind and status of what a link leads to: opening its name follows it.
bool status_through_link(const std::wstring& path, EntryKind& kind, FileStatus& status) {
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  FILE_BASIC_INFO basic{};
  const bool ok = GetFileInformationByHandle(h, &info) &&
                  GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic);
  CloseHandle(h);
  if (!ok) return false;
  kind = kind_of(info.dwFileAttributes);
  status.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
  status.modified = from_ticks(basic.LastWriteTime.QuadPart);
  status.changed = from_ticks(basic.ChangeTime.QuadPart);
  status.device = info.dwVolumeSerialNumber;
  status.file_id = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
  return true;
}

}  // namespace

// One call hands out a batch of entries with their sizes, times and file ids, the way a POSIX
// listing hands out names with their kinds; only links cost a call of their own.
bool list_folder(const std::string& path, const std::function<bool(std::string_view)>& want_status,
                 const std::function<void(const DirEntry&)>& visit) {
  const std::wstring wdir = widen(path);
  HANDLE dir = CreateFileW(wdir.c_str(), FILE_LIST_DIRECTORY,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION dir_info{};
  const std::uint64_t volume =
      GetFileInformationByHandle(dir, &dir_info) ? dir_info.dwVolumeSerialNumber : 0;
  std::vector<std::uint64_t> buffer(8192);  // 64 KiB, aligned as the records need
  const DWORD bytes = static_cast<DWORD>(buffer.size() * sizeof(buffer[0]));
  std::string name;
  bool first = true;
  for (;;) {
    if (!GetFileInformationByHandleEx(
            dir, first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo, buffer.data(),
            bytes)) {
      const DWORD err = GetLastError();
      CloseHandle(dir);
      // Like a POSIX listing, an error part-way ends the listing quietly.
      return !first || err == ERROR_NO_MORE_FILES;
    }
    first = false;
    const auto* base = reinterpret_cast<const unsigned char*>(buffer.data());
    for (std::size_t offset = 0;;) {
      const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(base + offset);
      const std::wstring_view wname(info->FileName, info->FileNameLength / sizeof(WCHAR));
      if (wname != L"." && wname != L"..") {
        name = narrow(wname);
        DirEntry entry;
        entry.name = name;
        // For a reparse point the field that otherwise holds the extended attributes' size
        // holds the reparse tag.
        entry.link = is_link(info->FileAttributes, info->EaSize);
        if (entry.link) {
          std::wstring target = wdir;
          if (!target.empty() && target.back() != L'\\' && target.back() != L'/') target += L'\\';
          target += wname;
          entry.has_status = status_through_link(target, entry.kind, entry.status);
          if (!entry.has_status) entry.kind = EntryKind::OTHER;
        } else {
          entry.kind = kind_of(info->FileAttributes);
          if (entry.kind != EntryKind::DIRECTORY && want_status && want_status(entry.name)) {
            entry.has_status = true;
            entry.status.size = static_cast<std::uint64_t>(info->EndOfFile.QuadPart);
            entry.status.modified = from_ticks(info->LastWriteTime.QuadPart);
            entry.status.changed = from_ticks(info->ChangeTime.QuadPart);
            entry.status.device = volume;
            entry.status.file_id = static_cast<std::uint64_t>(info->FileId.QuadPart);
          }
        }
        visit(entry);
      }
      if (info->NextEntryOffset == 0) break;
      offset += info->NextEntryOffset;
    }
  }
}

}  // namespace tolvo
