#include "platform_base/paths.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <shlobj.h>
#include <sys/stat.h>

#include "platform_base/windows_text.h"
#else
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

namespace tolvo {

std::string home_dir() {
#ifdef _WIN32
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
#else
  if (const char* p = std::getenv("HOME"); p && *p) return p;
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
#endif
  return ".";
}

std::string executable_dir() {
  std::error_code ec;
#if defined(_WIN32)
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
#elif defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // asks for the size
  std::string buffer(size, '\0');
  if (size == 0 || _NSGetExecutablePath(buffer.data(), &size) != 0)
    return std::filesystem::current_path(ec).string();
  if (std::size_t end = buffer.find('\0'); end != std::string::npos) buffer.resize(end);
  // The path the program was started by, links included: the folder is the real file's.
  std::filesystem::path exe = std::filesystem::canonical(buffer, ec);
  if (ec) exe = buffer;
  return exe.parent_path().string();
#else
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path(ec).string();
  return exe.parent_path().string();
#endif
}

std::filesystem::path path_from_utf8(const std::string& text) {
#ifdef _WIN32
  return std::filesystem::path(widen(text));
#else
  return std::filesystem::path(text);
#endif
}

std::string path_to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
  return narrow(path.wstring());
#else
  return path.string();
#endif
}

std::optional<std::string> env_utf8(const char* name) {
#ifdef _WIN32
  const wchar_t* v = _wgetenv(widen(name).c_str());
  if (!v) return std::nullopt;
  return narrow(v);
#else
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
#endif
}

namespace {

std::filesystem::path fs_path(const std::string& path) {
  return path_from_utf8(path);
}

std::string utf8(const std::filesystem::path& path) {
  return path_to_utf8(path);
}

// Past this many links in a row the chain is taken for a loop, as the kernel takes it.
constexpr int MAX_LINK_HOPS = 40;

}  // namespace

#ifdef _WIN32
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
#else
std::string resolve_links(const std::string& path) {
  std::filesystem::path p = fs_path(path);
  for (int hops = 0; hops < MAX_LINK_HOPS; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec)) || ec) return utf8(p);
    std::filesystem::path target = std::filesystem::read_symlink(p, ec);
    if (ec) return utf8(p);
    // A relative target is relative to the link's own folder.
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  throw std::system_error(std::make_error_code(std::errc::too_many_symbolic_link_levels),
                          "cannot follow the links of " + path);
}
#endif

void remove_leftover_temporaries(const std::string& path, const std::string& tmp_suffix) {
  std::filesystem::path file;
  try {
    file = fs_path(resolve_links(path));
  } catch (const std::system_error&) {
    return;  // a loop of links: the write that follows reports it
  }
  const std::string prefix = utf8(file.filename()) + tmp_suffix;
  std::filesystem::path folder = file.parent_path();
  if (folder.empty()) folder = ".";
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = utf8(it->path().filename());
    // The fixed name earlier versions used, and the unique names of write_file_atomically.
    if (name == prefix ||
        (name.size() > prefix.size() + 1 && name.compare(0, prefix.size(), prefix) == 0 &&
         name[prefix.size()] == '.')) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

namespace {

std::mutex g_hook_mutex;
std::function<void(const std::string&)> g_before_replace_hook;

// Whether the file at `target` is still the version `read`, looked at as late as possible.
bool still_the_version_read(const std::string& target, const FileIdentity& read) {
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    hook = g_before_replace_hook;
  }
  if (hook) hook(target);
  return identify_file(target) == read;
}

}  // namespace

void set_before_replace_hook_for_testing(std::function<void(const std::string&)> hook) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_before_replace_hook = std::move(hook);
}

namespace {

#ifdef _WIN32
bool write_through_temporary(const std::string& path, const std::string& data, unsigned mode,
                             const std::string& tmp_suffix, bool keep_mode_of_existing,
                             const FileIdentity* read) {
  const std::string target = resolve_links(path);
  const std::wstring wpath = widen(target);
  // Windows keeps one permission bit, "read-only"; the rest of `mode` has no counterpart.
  const int pmode = (mode & 0200) ? (_S_IREAD | _S_IWRITE) : _S_IREAD;
  // A name no other writer uses: created exclusively, with a fresh random part on a clash.
  std::random_device entropy;
  std::string tmp;
  std::wstring wtmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    char unique[24];
    std::snprintf(unique, sizeof unique, ".%08x%08x", static_cast<unsigned>(entropy()),
                  static_cast<unsigned>(GetCurrentProcessId()));
    tmp = target + tmp_suffix + unique;
    wtmp = widen(tmp);
    fd = ::_wopen(wtmp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, pmode);
    if (fd < 0 && errno != EEXIST) break;
  }
  auto fail_with = [&](std::error_code err, const std::string& what) {
    ::_wunlink(wtmp.c_str());
    throw std::system_error(err, what + " " + tmp);
  };
  auto fail = [&](const std::string& what) {
    fail_with(std::error_code(errno, std::generic_category()), what);
  };
  if (fd < 0) {
    const int err = errno;
    throw std::system_error(err, std::generic_category(), "cannot create " + tmp);
  }
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(left, 1u << 30));
    const int n = ::_write(fd, p, chunk);
    if (n < 0) {
      ::_close(fd);
      fail("cannot write");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::_commit(fd) != 0 || ::_close(fd) != 0) fail("cannot write");
  if (keep_mode_of_existing) {
    struct _stat64 st {};
    if (::_wstat64(wpath.c_str(), &st) == 0)
      ::_wchmod(wtmp.c_str(), st.st_mode & (_S_IREAD | _S_IWRITE));
  }
  if (read && !still_the_version_read(target, *read)) {
    ::_wunlink(wtmp.c_str());
    return false;
  }
  // A reader holding the old file goes on reading it; see replace_file_with.
  try {
    replace_file_with(tmp, target);
  } catch (const std::system_error&) {
    ::_wunlink(wtmp.c_str());
    throw;
  }
  return true;
}
#else
bool write_through_temporary(const std::string& path, const std::string& data, unsigned mode,
                             const std::string& tmp_suffix, bool keep_mode_of_existing,
                             const FileIdentity* read) {
  const std::string target = resolve_links(path);
  // A name no other writer uses, created exclusively (owner-only until the fchmod below).
  std::string tmp = target + tmp_suffix + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    throw std::system_error(err, std::generic_category(), "cannot create " + tmp);
  }
  auto fail = [&](const std::string& what) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), what + " " + tmp);
  };
  ::fchmod(fd, mode);  // the umask may have taken bits; never more than `mode`
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      fail("cannot write");
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) fail("cannot write");
  if (keep_mode_of_existing) {
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) ::chmod(tmp.c_str(), st.st_mode & 07777);
  }
  // Another program (Claude Code, an editor) does not take our lock: what it wrote since the
  // caller's read is found here, short of the rename, rather than replaced.
  if (read && !still_the_version_read(target, *read)) {
    ::unlink(tmp.c_str());
    return false;
  }
  try {
    replace_file_with(tmp, target);
  } catch (const std::system_error&) {
    ::unlink(tmp.c_str());
    throw;
  }
  return true;
}
#endif

}  // namespace

void write_file_atomically(const std::string& path, const std::string& data, unsigned mode,
                           const std::string& tmp_suffix, bool keep_mode_of_existing) {
  write_through_temporary(path, data, mode, tmp_suffix, keep_mode_of_existing, nullptr);
}

bool replace_file_if_unchanged(const std::string& path, const std::string& data, unsigned mode,
                               const std::string& tmp_suffix, bool keep_mode_of_existing,
                               const FileIdentity& read) {
  return write_through_temporary(path, data, mode, tmp_suffix, keep_mode_of_existing, &read);
}

std::string resource_path(const std::vector<std::string>& parts) {
  std::filesystem::path code_dir = fs_path(executable_dir());
  std::vector<std::filesystem::path> bases;
  // Installed from a package: <prefix>/bin/tolvo-daemon with data in <prefix>/share/tolvo.
  std::filesystem::path packaged = code_dir.parent_path() / "share" / "tolvo";
  std::error_code ec;
  if (code_dir.filename() == "bin" && std::filesystem::is_directory(packaged, ec))
    bases.push_back(packaged);
  bases.push_back(code_dir.parent_path());
  bases.push_back(code_dir);
  auto join = [&](std::filesystem::path base) {
    for (const auto& p : parts) base /= fs_path(p);
    return base;
  };
  for (const auto& base : bases) {
    std::filesystem::path candidate = join(base);
    if (std::filesystem::exists(candidate, ec)) return utf8(candidate);
  }
  return utf8(join(bases.front()));
}

}  // namespace tolvo
