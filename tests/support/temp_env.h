#pragma once

// Temporary folders and environment variables that tests set for their own duration.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace tolvo::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Sets (or, with std::nullopt, unsets) an environment variable; restores it on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Where this system keeps a user's settings: the variable naming the base folder, and the
// program's folder in it.
#ifdef _WIN32
inline constexpr const char* CONFIG_HOME_VAR = "APPDATA";
inline constexpr const char* CONFIG_FOLDER = "Tolvo";
#else
inline constexpr const char* CONFIG_HOME_VAR = "XDG_CONFIG_HOME";
inline constexpr const char* CONFIG_FOLDER = "tolvo";
#endif

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& data);

}  // namespace tolvo::testing
