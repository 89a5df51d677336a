#pragma once
// The per-user Run key of the Windows registry, whose values Windows starts at login, and the
// path of the running program. One file per side (run_key_win.cpp, run_key_posix.cpp), chosen by
// the build; elsewhere there is no such key.

#include <memory>
#include <string>

namespace tolvo {

// One value store under the Run key, so the rules that use it are the same code on every
// system and tests can hand in their own.
class RunKey {
 public:
  enum class Result { ok, not_found, error };
  virtual ~RunKey() = default;
  virtual Result read(const std::string& name, std::string& value) = 0;
  virtual Result write(const std::string& name, const std::string& value) = 0;
  virtual Result remove(const std::string& name) = 0;
};

// Whether this system has the key at all.
bool user_run_key_available();

// The key itself; nothing where the system has none.
std::unique_ptr<RunKey> open_user_run_key();

// The full path of the running executable; empty when the system does not tell.
std::string running_executable_path();

}  // namespace tolvo
