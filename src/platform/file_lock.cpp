#include "platform/file_lock.h"

#include <thread>
#include <utility>

#include "platform/file_lock_internal.h"
#include "platform/stop_signals.h"

// Each system's calls on the lock file are in file_lock_posix.cpp and file_lock_win.cpp.

namespace tolvo {

namespace {

// Between tries: short against a writer's hold of a few milliseconds.
constexpr std::chrono::milliseconds RETRY_PAUSE{5};

}  // namespace

// A lock that another holder keeps is given up on as soon as the program is to stop: waiting
// out the time-out would delay the stop, and writing without the lock after it would risk the
// very interleaving the lock is there to prevent.
bool FileLock::stopped_while_waiting(FileLock& out) {
  out.stopped_ = stop_requested();
  return out.stopped_;
}

FileLock::~FileLock() {
  release();
}

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, INVALID)),
      stopped_(std::exchange(other.stopped_, false)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, INVALID);
    stopped_ = std::exchange(other.stopped_, false);
  }
  return *this;
}

FileLock FileLock::acquire(const std::string& path, std::chrono::milliseconds timeout) {
  FileLock out;
  const std::optional<std::intptr_t> file = detail::open_lock_file(path);
  if (!file) return out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const detail::LockTry got = detail::try_lock(*file);
    if (got == detail::LockTry::TAKEN) {
      out.handle_ = *file;
      return out;
    }
    if (got == detail::LockTry::FAILED || std::chrono::steady_clock::now() >= deadline ||
        stopped_while_waiting(out)) {
      detail::close_lock_file(*file);
      return out;
    }
    std::this_thread::sleep_for(RETRY_PAUSE);
  }
}

}  // namespace tolvo
