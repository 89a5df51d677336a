#pragma once

#include <chrono>
#include <cstdint>
#include <string>

// An advisory lock between processes (and between threads, each with its own FileLock), held on
// a lock file that is created when missing and never deleted: deleting it would let a waiter
// lock a file that a newcomer no longer sees. Only writers that take the same lock are kept
// apart; it binds no other program.

namespace tolvo {

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock on `path`, trying again until `timeout` has passed (zero: one try). The
  // result holds nothing when the lock stayed taken or the file could not be opened or created.
  // A stop of the program (watch_stop_event) ends the wait at once, and the result says so.
  static FileLock acquire(const std::string& path, std::chrono::milliseconds timeout);

  bool held() const { return handle_ != INVALID; }
  // Whether a stop of the program ended the wait for a lock that another holder kept: the
  // caller is to give up what it meant to do under the lock rather than do it without.
  bool stopped() const { return stopped_; }

  // Replaces what the lock file holds, for others to read while the lock is held (the
  // holder's process id, say). False when the lock is not held or the write failed.
  bool set_content(const std::string& text);

  void release();

 private:
  static bool stopped_while_waiting(FileLock& out);

  static constexpr std::intptr_t INVALID = -1;
  std::intptr_t handle_ = INVALID;
  bool stopped_ = false;
};

}  // namespace tolvo
