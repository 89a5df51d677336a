#pragma once

// Helpers for the log-scan tests: temporary folders, file times, a fixed time zone, and the
// shared vectors in tests/data/claude_logs.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/time.h"
#ifdef _WIN32
#include "platform_base/windows_text.h"
#endif
#include "temp_env.h"

namespace tolvo::testing_logs {

namespace fs = std::filesystem;

inline const fs::path VECTORS = fs::path(TOLVO_TEST_DATA_DIR) / "claude_logs";

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_file(const fs::path& p, const std::string& data,
                       std::ios::openmode mode = std::ios::trunc) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | mode);
  out << data;
}

inline void set_mtime(const fs::path& p, double seconds) {
#ifdef _WIN32
  // No utimensat, and the standard library sets whole seconds only: the system's own call,
  // which keeps 100 ns steps since 1601.
  const auto ticks = static_cast<std::int64_t>(std::llround(seconds * 1e7)) + 116444736000000000LL;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(ticks & 0xffffffff);
  ft.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  const HANDLE h = CreateFileW(p.wstring().c_str(), FILE_WRITE_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const bool ok = h != INVALID_HANDLE_VALUE && SetFileTime(h, nullptr, &ft, &ft);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  if (!ok) throw std::runtime_error("cannot set the time of " + p.string());
#else
  const double whole = std::floor(seconds);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(whole);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(std::llround((seconds - whole) * 1e9));
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0)
    throw std::runtime_error("cannot set the time of " + p.string());
#endif
}

// A temporary folder that is removed even when a test took its permissions away.
class TempDir {
 public:
  ~TempDir() {
    std::error_code ec;
    fs::permissions(dir_.path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
};

// Runs with TZ set, restoring the previous zone afterwards.
class Zone {
 public:
  explicit Zone(const std::string& tz) : env_("TZ", tz) { reload_time_zone(); }

 private:
  struct Reload {
    ~Reload() { reload_time_zone(); }
  } reload_;                // destroyed last: reads the restored variable
  testing::ScopedEnv env_;  // destroyed first
};

inline std::vector<std::string> case_names() {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(VECTORS / "cases"))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Copies a case's tree to `into` and sets the file times (relative to the case's now; files not
// listed were modified a minute before it). Returns the case description.
inline Json prepare_case(const std::string& name, const fs::path& into) {
  const fs::path dir = VECTORS / "cases" / name;
  Json meta = Json::parse(read_file(dir / "case.json"));
  const fs::path tree = dir / "tree";
  if (fs::exists(tree)) {
    fs::copy(tree, into, fs::copy_options::recursive);
    const Json mtimes = meta.value("mtimes", Json::object());
    for (const auto& e : fs::recursive_directory_iterator(into)) {
      if (!e.is_regular_file()) continue;
      const std::string rel = fs::relative(e.path(), into).generic_string();
      const double offset = mtimes.contains(rel) ? mtimes[rel].get<double>() : -60.0;
      set_mtime(e.path(), meta["now"].get<double>() + offset);
    }
  }
  return meta;
}

}  // namespace tolvo::testing_logs
