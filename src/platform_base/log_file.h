#pragma once
// The daemon's log file: the lines of standard output kept on disk for a bug report, in a
// folder of each system's own convention, owner-only, rotated by size. One file per system for
// the folder (log_folder_win.cpp, _mac.cpp, _linux.cpp); the build takes the one for its target.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace tolvo {

// A log file grows to about this size, then becomes the first of the older files.
inline constexpr std::uintmax_t LOG_FILE_MAX_BYTES = 1024 * 1024;
// Older files kept beside it: tolvo-daemon.log.1 (the newest) to tolvo-daemon.log.3.
inline constexpr int LOG_FILES_KEPT = 3;
inline constexpr const char* LOG_FILE_NAME = "tolvo-daemon.log";

// Windows: %LOCALAPPDATA%\Tolvo\logs (without LOCALAPPDATA, <home>\AppData\Local\Tolvo\logs).
// macOS: ~/Library/Logs/Tolvo.
// Linux and other Unix: $XDG_STATE_HOME/tolvo when that is an absolute path, else
// ~/.local/state/tolvo.
std::string log_folder();

// log_folder() joined with LOG_FILE_NAME.
std::string log_file_path();

// Appends whole lines to one log file. Each line is written with one append and the file is
// closed again at once, so nothing holds it between lines (the user may open, move or delete
// it). The folder is created owner-only when missing; the file is readable and writable by its
// owner only, whatever the umask and whatever mode an earlier file had (on Windows it takes the
// access list of the profile folder it lies in). A line that would take the file past
// `max_bytes` first moves it aside: the file becomes `path`.1, `path`.1 becomes `path`.2 and so
// on, the oldest of `kept` is deleted. Any thread.
class LogFile {
 public:
  explicit LogFile(std::string path, std::uintmax_t max_bytes = LOG_FILE_MAX_BYTES,
                   int kept = LOG_FILES_KEPT);

  // Writes `line` and a line feed. Returns a note to report when this write failed and the one
  // before it had not ("Log file not written — {error}"), so that a full disk is reported once,
  // not at every line; nothing otherwise. Never throws.
  std::optional<std::string> append(const std::string& line);

  const std::string& path() const { return path_; }

 private:
  void rotate();

  std::string path_;
  std::uintmax_t max_bytes_;
  int kept_;
  std::mutex mutex_;
  bool failing_ = false;
};

}  // namespace tolvo
