#include "platform/file_lock.h"

#include <cerrno>
#include <thread>
#include <utility>

#ifdef _WIN32
#include "platform_base/windows_text.h"
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/stop_signals.h"

namespace tolvo {

namespace {

// Between tries: short against a writer's hold of a few milliseconds.
constexpr std::chrono::milliseconds RETRY_PAUSE{5};

#ifdef _WIN32
// Windows locks are binding on reads of the locked bytes: the lock sits far past anything the
// file holds, so that its content stays readable to the processes that do not hold it.
constexpr DWORD LOCK_OFFSET_HIGH = 0x7fffffff;
#endif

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

#ifdef _WIN32

FileLock FileLock::acquire(const std::string& path, std::chrono::milliseconds timeout) {
  FileLock out;
  const HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    OVERLAPPED at{};
    at.OffsetHigh = LOCK_OFFSET_HIGH;
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      out.handle_ = reinterpret_cast<std::intptr_t>(h);
      return out;
    }
    if (GetLastError() != ERROR_LOCK_VIOLATION || std::chrono::steady_clock::now() >= deadline ||
        stopped_while_waiting(out)) {
      CloseHandle(h);
      return out;
    }
    std::this_thread::sleep_for(RETRY_PAUSE);
  }
}

bool FileLock::set_content(const std::string& text) {
  if (!held()) return false;
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  LARGE_INTEGER zero{};
  if (!SetFilePointerEx(h, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) return false;
  DWORD written = 0;
  return WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
         written == text.size();
}

void FileLock::release() {
  if (!held()) return;
  const HANDLE h = reinterpret_cast<HANDLE>(std::exchange(handle_, INVALID));
  OVERLAPPED at{};
  at.OffsetHigh = LOCK_OFFSET_HIGH;
  UnlockFileEx(h, 0, 1, 0, &at);
  CloseHandle(h);
}

#else

FileLock FileLock::acquire(const std::string& path, std::chrono::milliseconds timeout) {
  FileLock out;
  // Not O_NOFOLLOW: the lock file may be where a link points, as the file it guards may be.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0600);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  // flock, not fcntl: an fcntl lock belongs to the process, so two threads (a window's save and
  // the worker) would both hold it, and closing any descriptor of the file would drop it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      out.handle_ = fd;
      return out;
    }
    if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= deadline ||
        stopped_while_waiting(out)) {
      ::close(fd);
      return out;
    }
    std::this_thread::sleep_for(RETRY_PAUSE);
  }
}

bool FileLock::set_content(const std::string& text) {
  if (!held()) return false;
  const int fd = static_cast<int>(handle_);
  if (::ftruncate(fd, 0) != 0) return false;
  return ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

void FileLock::release() {
  if (!held()) return;
  // Closing the only descriptor of this open file ends the lock.
  ::close(static_cast<int>(std::exchange(handle_, INVALID)));
}

#endif

}  // namespace tolvo
