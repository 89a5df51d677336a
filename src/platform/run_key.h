#pragma once
// What the system starts at the user's login, as named values holding a command line, and the
// path of the running program. One file per system, chosen by the build: run_key_win.cpp (the
// per-user Run key of the registry), run_key_linux.cpp (XDG autostart entries in
// ~/.config/autostart), run_key_mac.cpp (LaunchAgents in ~/Library/LaunchAgents).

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

// The command line a login start runs: the executable, quoted as this system's store reads
// it, then --minimized (start hidden to the tray).
std::string login_command_for(const std::string& executable_path);

}  // namespace tolvo
