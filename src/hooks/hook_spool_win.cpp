/*
 * Makes the spool folder and writes, reads and deletes its files with Win32 calls and
 * std::filesystem. An event gets its final name only by renaming a finished file, so nobody finds
 * half an event under that name. Failed system calls come back as false or nothing, except on
 * deletion, where they are ignored.
 */
#include "platform_base/windows_text.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "hooks/hook_spool_internal.h"
#include "platform_base/paths.h"
#include "platform_base/small_file.h"

// The state folder is the user's own profile folder (%LOCALAPPDATA%), which other users cannot
// enter: the checks here are for links and kinds only.

namespace tolvo::detail {

namespace {

bool is_plain_folder(const std::filesystem::path& p) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(p, ec);
  if (ec || std::filesystem::is_symlink(st) || !std::filesystem::is_directory(st)) return false;
  // A folder can be a reparse point without being a symbolic link, so the attribute is asked as
  // well.
  const DWORD attributes = GetFileAttributesW(p.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

}  // namespace

bool prepare_spool_folder(const std::string& folder) {
  const std::filesystem::path p = path_from_utf8(folder);
  std::error_code ec;
  // The status is that of the entry itself: a link whose target is gone still exists here, and
  // is_plain_folder then refuses it.
  if (!std::filesystem::exists(std::filesystem::symlink_status(p, ec))) {
    try {
      create_private_folders(folder);
    } catch (const std::system_error&) {
      return false;
    }
  }
  return is_plain_folder(p);
}

bool write_spool_file(const std::string& temporary, const std::string& final_path,
                      const std::string& data) {
  const std::wstring wtmp = widen(temporary);
  const HANDLE h = CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
                  written == data.size();
  // Closed before the rename: the handle shares nothing, so moving or deleting the file would fail
  // while it is open.
  CloseHandle(h);
  // Without a replace flag the move fails when the final name is taken, and the temporary file is
  // then deleted.
  if (ok && MoveFileExW(wtmp.c_str(), widen(final_path).c_str(), 0)) return true;
  DeleteFileW(wtmp.c_str());
  return false;
}

std::optional<std::string> read_spool_file(const std::string& path, std::size_t max_bytes) {
  const DWORD attributes = GetFileAttributesW(widen(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT))
    return std::nullopt;
  SmallFileRead read = read_small_file(path, max_bytes);
  if (read.status != SmallFileRead::Status::OK) return std::nullopt;
  return std::move(read.data);
}

void remove_spool_entry(const std::string& path) {
  std::error_code ec;
  // An empty folder is removed too; one with entries stays.
  std::filesystem::remove(path_from_utf8(path), ec);
}

unsigned long process_id() {
  return static_cast<unsigned long>(GetCurrentProcessId());
}

}  // namespace tolvo::detail
