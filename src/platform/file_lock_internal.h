#pragma once
// The lock file's calls, each system's own (file_lock_posix.cpp, file_lock_win.cpp); the wait
// for the lock is file_lock.cpp's. Included by those files only.

#include <cstdint>
#include <optional>
#include <string>

namespace tolvo::detail {

// The lock file `path`, created when missing, open for locking; nothing when it cannot be.
std::optional<std::intptr_t> open_lock_file(const std::string& path);

enum class LockTry {
  TAKEN,   // the lock is the caller's now
  HELD,    // another holder keeps it: worth another try
  FAILED,  // it cannot be taken on this file
};

// One try at the lock, without waiting.
LockTry try_lock(std::intptr_t file);

// Closes a lock file whose lock was not taken.
void close_lock_file(std::intptr_t file);

}  // namespace tolvo::detail
