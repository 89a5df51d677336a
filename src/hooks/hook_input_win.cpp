#include "platform_base/windows_text.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "hooks/hook_input.h"

namespace tolvo {

namespace {

// Shared with the reading thread, which may outlive the wait (a pipe that never closes): the
// process ends with it still blocked, which ends it.
struct Pending {
  std::mutex mutex;
  std::condition_variable changed;
  std::string data;
  bool ended = false;
};

}  // namespace

std::string read_standard_input(std::size_t max_bytes, double wait_s) {
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  if (in == nullptr || in == INVALID_HANDLE_VALUE) return std::string();
  auto pending = std::make_shared<Pending>();
  // Windows has no wait with a time-out for a pipe or a file alike: a thread reads, this one
  // waits for it.
  std::thread([pending, in, max_bytes] {
    char buf[8192];
    for (;;) {
      DWORD want = 0;
      {
        std::lock_guard<std::mutex> lock(pending->mutex);
        if (pending->data.size() >= max_bytes) break;
        want = static_cast<DWORD>(std::min(sizeof buf, max_bytes - pending->data.size()));
      }
      DWORD got = 0;
      if (!ReadFile(in, buf, want, &got, nullptr) || got == 0) break;
      std::lock_guard<std::mutex> lock(pending->mutex);
      pending->data.append(buf, got);
      pending->changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(pending->mutex);
    pending->ended = true;
    pending->changed.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(pending->mutex);
  pending->changed.wait_for(lock, std::chrono::duration<double>(wait_s),
                            [&] { return pending->ended; });
  return pending->data.substr(0, max_bytes);
}

}  // namespace tolvo
