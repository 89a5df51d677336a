/*
 * Gives tests a folder of their own, environment variables changed for one scope, and whole-file
 * reads and writes in binary. Each constructor makes the change and its destructor undoes it.
 * ScopedEnv calls setenv, unsetenv and env_get, which on Windows are local functions of the same
 * shape. Two ScopedEnv on one variable must end in reverse order, as each puts back the value it
 * found.
 */
#include "temp_env.h"

#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include "platform_base/windows_text.h"
#endif

namespace tolvo::testing {

#ifdef _WIN32
namespace {

// The environment as UTF-8 on every system: Windows' narrow calls use the ANSI code page.
const char* env_get(const std::string& name, std::string& storage) {
  const wchar_t* v = _wgetenv(widen(name).c_str());
  if (!v) return nullptr;
  // The pointer returned below lasts only while the caller's string lives unchanged.
  storage = narrow(v);
  return storage.c_str();
}
// Both copies of the runtime's environment: the narrow one is what getenv and _tzset read.
void setenv(const char* name, const char* value, int) {
  _putenv_s(name, value);
  _wputenv_s(widen(name).c_str(), widen(value).c_str());
}
void unsetenv(const char* name) {
  _putenv_s(name, "");  // an empty value removes the variable on Windows
  _wputenv_s(widen(name).c_str(), L"");
}

}  // namespace

TempDir::TempDir() {
  std::random_device entropy;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "tolvo-test-%08x", static_cast<unsigned>(entropy()));
    std::error_code ec;
    // A name already taken returns false, and an error lands in ec instead of throwing, so both
    // lead to another random name.
    if (std::filesystem::create_directory(base / name, ec)) {
      path_ = base / name;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}
#else
namespace {
const char* env_get(const std::string& name, std::string&) {
  return std::getenv(name.c_str());
}
}  // namespace

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tolvo-test-XXXXXX").string();
  // mkdtemp writes the name it chose over the six X's, so tmpl then holds the real path.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}
#endif

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor, which would end the
  // test program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  std::string storage;
  // Copied before the change, because setenv may invalidate the pointer; old_ stays empty only if
  // the variable was unset.
  if (const char* v = env_get(name_, storage)) old_ = v;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string.
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& path, const std::string& data) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace tolvo::testing
