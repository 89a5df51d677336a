#include <utility>

#include "platform/file_lock.h"
#include "platform/file_lock_internal.h"
#include "platform_base/windows_text.h"

namespace tolvo {

namespace {

// Windows locks are binding on reads of the locked bytes: the lock sits far past anything the
// file holds, so that its content stays readable to the processes that do not hold it.
constexpr DWORD LOCK_OFFSET_HIGH = 0x7fffffff;

}  // namespace

namespace detail {

std::optional<std::intptr_t> open_lock_file(const std::string& path) {
  const HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return std::nullopt;
  return reinterpret_cast<std::intptr_t>(h);
}

LockTry try_lock(std::intptr_t file) {
  OVERLAPPED at{};
  at.OffsetHigh = LOCK_OFFSET_HIGH;
  if (LockFileEx(reinterpret_cast<HANDLE>(file),
                 LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at))
    return LockTry::TAKEN;
  return GetLastError() == ERROR_LOCK_VIOLATION ? LockTry::HELD : LockTry::FAILED;
}

void close_lock_file(std::intptr_t file) {
  CloseHandle(reinterpret_cast<HANDLE>(file));
}

}  // namespace detail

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

}  // namespace tolvo
