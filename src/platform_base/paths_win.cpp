#include "platform_base/windows_text.h"
// windows.h first: the C runtime's and the shell's headers below come after it.
#include <fcntl.h>
#include <io.h>
#include <shlobj.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <system_error>

#include "core/excerpt.h"
#include "platform_base/paths.h"
#include "platform_base/paths_internal.h"

namespace tolvo {

std::string home_dir() {
  if (const wchar_t* p = _wgetenv(L"USERPROFILE"); p && *p) return narrow(p);
  PWSTR profile = nullptr;
  if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Profile, 0, nullptr, &profile))) {
    std::string out = narrow(profile);
    CoTaskMemFree(profile);
    if (!out.empty()) return out;
  } else {
    CoTaskMemFree(profile);  // the call hands out memory even when it fails
  }
  if (const wchar_t* p = _wgetenv(L"HOME"); p && *p) return narrow(p);
  return ".";
}

std::string executable_dir() {
  std::error_code ec;
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return narrow(std::filesystem::current_path(ec).wstring());
    if (n < buffer.size()) {
      buffer.resize(n);
      break;
    }
    buffer.resize(buffer.size() * 2);  // the path was cut: try a larger buffer
  }
  return narrow(std::filesystem::path(buffer).parent_path().wstring());
}

std::filesystem::path path_from_utf8(const std::string& text) {
  return std::filesystem::path(widen(text));
}

std::string path_to_utf8(const std::filesystem::path& path) {
  return narrow(path.wstring());
}

std::optional<std::string> env_utf8(const char* name) {
  const wchar_t* v = _wgetenv(widen(name).c_str());
  if (!v) return std::nullopt;
  return narrow(v);
}

// MinGW's std::filesystem can neither tell a link nor read one on Windows: the system names the
// file an open handle ends at. A path whose file cannot be opened (a link to nothing, or no file
// yet) is where a write creates the file.
std::string resolve_links(const std::string& path) {
  const std::wstring wpath = widen(path);
  const HANDLE h =
      CreateFileW(wpath.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_CANT_RESOLVE_FILENAME)
      throw std::system_error(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                              "cannot follow the links of " + path);
    return path;
  }
  std::wstring final_path(MAX_PATH, L'\0');
  DWORD n = 0;
  for (int attempt = 0; attempt < 4; ++attempt) {
    n = GetFinalPathNameByHandleW(h, final_path.data(), static_cast<DWORD>(final_path.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n < final_path.size()) break;
    final_path.resize(n + 1);  // too small: n is the size needed
  }
  CloseHandle(h);
  if (n == 0 || n >= final_path.size()) return path;
  final_path.resize(n);
  // "\\?\C:\x" for a drive, "\\?\UNC\server\share" for a network path.
  if (final_path.rfind(LR"(\\?\UNC\)", 0) == 0) {
    final_path = LR"(\\)" + final_path.substr(8);
  } else if (final_path.rfind(LR"(\\?\)", 0) == 0) {
    final_path.erase(0, 4);
  }
  // The same file under the name it was asked by: the caller's spelling stays.
  std::wstring full(MAX_PATH, L'\0');
  const DWORD m =
      GetFullPathNameW(wpath.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  if (m > 0 && m < full.size()) {
    full.resize(m);
    if (CompareStringOrdinal(full.data(), static_cast<int>(full.size()), final_path.data(),
                             static_cast<int>(final_path.size()), TRUE) == CSTR_EQUAL)
      return path;
  }
  return narrow(final_path);
}

namespace detail {

NewFile create_unique_file(const std::string& stem, unsigned mode) {
  // Windows keeps one permission bit, "read-only"; the rest of `mode` has no counterpart.
  const int pmode = (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
  // A fresh random part on a clash.
  std::random_device entropy;
  NewFile out;
  for (int attempt = 0; attempt < 100 && out.fd < 0; ++attempt) {
    char unique[24];
    std::snprintf(unique, sizeof unique, ".%08x%08x", static_cast<unsigned>(entropy()),
                  static_cast<unsigned>(GetCurrentProcessId()));
    out.path = stem + unique;
    out.fd = ::_wopen(widen(out.path).c_str(),
                      _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, pmode);
    if (out.fd < 0 && errno != EEXIST) break;
  }
  if (out.fd < 0) {
    const int err = errno;
    throw std::system_error(err, std::generic_category(), "cannot create " + out.path);
  }
  return out;
}

bool write_sync_close(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(left, 1u << 30));
    const int n = ::_write(fd, p, chunk);
    if (n < 0) {
      ::_close(fd);
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Closed whatever the commit gave, with errno telling the first failure.
  const bool synced = ::_commit(fd) == 0;
  const int sync_error = errno;
  const bool closed = ::_close(fd) == 0;
  if (!synced) errno = sync_error;
  return synced && closed;
}

void copy_permissions(const std::string& from, const std::string& to) {
  struct _stat64 st {};
  if (::_wstat64(widen(from).c_str(), &st) == 0)
    ::_wchmod(widen(to).c_str(), st.st_mode & (_S_IREAD | _S_IWRITE));
}

void remove_file(const std::string& path) {
  ::_wunlink(widen(path).c_str());
}

}  // namespace detail

namespace {

// A rename through SetFileInformationByHandle, as Windows 10 (1607) and later document it;
// older MinGW headers lack the class and the flags, so they are named here.
constexpr int FILE_RENAME_INFO_EX_CLASS = 22;  // FileRenameInfoEx
constexpr DWORD RENAME_REPLACE_IF_EXISTS = 0x1;
constexpr DWORD RENAME_POSIX_SEMANTICS = 0x2;  // the old file's open handles keep the old file

struct RenameInfoEx {
  DWORD flags;
  HANDLE root_directory;
  DWORD file_name_length;  // in bytes, without a terminating zero
  WCHAR file_name[1];
};

// A reader holds the file up for a moment (another program's, or one of ours where the system
// has no POSIX rename): tried again every this often, for at most this long.
constexpr DWORD REPLACE_RETRY_MS = 10;
constexpr DWORD REPLACE_RETRY_LIMIT_MS = 2000;

// What a rename says when the file system or the system has no POSIX semantics (FAT, network
// shares, Windows before 10, Wine).
bool unsupported(DWORD error) {
  return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
         error == ERROR_INVALID_FUNCTION || error == ERROR_CALL_NOT_IMPLEMENTED;
}

// The name a rename by handle takes: a full path (it has no current folder to start from).
std::wstring full_path(const std::wstring& path) {
  std::wstring out(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 4; ++attempt) {
    const DWORD n =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    if (n == 0) return path;
    if (n < out.size()) {
      out.resize(n);
      return out;
    }
    out.resize(n + 1);  // too small: n is the size needed
  }
  return path;
}

// The POSIX-semantics rename: replaces the file while readers that share it for deletion hold
// it open. ERROR_SUCCESS, or why not.
DWORD posix_rename(const std::wstring& from, const std::wstring& to_name) {
  const std::wstring to = full_path(to_name);
  // Write access as well when the file allows it, to flush the renamed file's entry; a
  // read-only file is renamed without it.
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  bool writable = true;
  HANDLE h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE | GENERIC_WRITE, share, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED) {
    writable = false;
    h = CreateFileW(from.c_str(), DELETE | SYNCHRONIZE, share, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (h == INVALID_HANDLE_VALUE) return GetLastError();
  const std::size_t name_bytes = to.size() * sizeof(WCHAR);
  const std::size_t size = sizeof(RenameInfoEx) + name_bytes;
  std::unique_ptr<RenameInfoEx, decltype(&std::free)> info(
      static_cast<RenameInfoEx*>(std::calloc(1, size)), &std::free);
  if (!info) {
    CloseHandle(h);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  info->flags = RENAME_REPLACE_IF_EXISTS | RENAME_POSIX_SEMANTICS;
  info->file_name_length = static_cast<DWORD>(name_bytes);
  std::memcpy(info->file_name, to.data(), name_bytes);
  DWORD error = ERROR_SUCCESS;
  if (!SetFileInformationByHandle(h,
                                  static_cast<FILE_INFO_BY_HANDLE_CLASS>(FILE_RENAME_INFO_EX_CLASS),
                                  info.get(), static_cast<DWORD>(size))) {
    error = GetLastError();
  } else if (writable) {
    FlushFileBuffers(h);  // the data was on the disk already; this takes the new name there
  }
  CloseHandle(h);
  return error;
}

}  // namespace

void replace_file_with(const std::string& replacement, const std::string& target) {
  const std::wstring from = widen(replacement);
  const std::wstring to = widen(target);
  bool posix = true;
  DWORD error = ERROR_SUCCESS;
  for (DWORD waited_ms = 0;; waited_ms += REPLACE_RETRY_MS) {
    if (posix) {
      error = posix_rename(from, to);
      if (error == ERROR_SUCCESS) return;
      posix = !unsupported(error);
    }
    // Without POSIX semantics, or held up by a reader that does not share the file for
    // deletion: the classic replace, which waits for every handle of the old file to close.
    if (!posix || error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
      if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return;
      error = GetLastError();
    }
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION) ||
        waited_ms >= REPLACE_RETRY_LIMIT_MS)
      break;
    Sleep(REPLACE_RETRY_MS);
  }
  std::string what = "cannot replace " + target + " with " + replacement;
  if (!posix) what += " (this system cannot replace a file that is open)";
  throw std::system_error(std::error_code(static_cast<int>(error), std::system_category()), what);
}

// A new folder under the profile inherits the profile's access list, which is the user's own.
void create_private_folders(const std::string& path) {
  std::filesystem::create_directories(path_from_utf8(path));
}

void append_to_private_file(const std::string& path, const std::string& data) {
  const std::wstring wpath = path_from_utf8(path).wstring();
  const int fd =
      ::_wopen(wpath.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (fd < 0) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot open " + excerpt(path, PATH_EXCERPT_CHARS));
  }
  const int written = ::_write(fd, data.data(), static_cast<unsigned>(data.size()));
  const int err = errno;
  ::_close(fd);
  if (written < 0 || static_cast<std::size_t>(written) != data.size()) {
    throw std::system_error(written < 0 ? err : ENOSPC, std::generic_category(),
                            "cannot write " + excerpt(path, PATH_EXCERPT_CHARS));
  }
}

}  // namespace tolvo
