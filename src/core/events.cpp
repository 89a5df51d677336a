/*
 * A flag guarded by one mutex; set wakes every waiter, and the flag stays up until clear.
 */
#include "core/events.h"

#include <chrono>

namespace tolvo {

void Event::set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    flag_ = true;
  }
  cv_.notify_all();
}

void Event::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  flag_ = false;
}

bool Event::is_set() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return flag_;
}

bool Event::wait_for(double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (seconds <= 0) return flag_;
  // The predicate ignores spurious wakeups and returns at once when the flag is already set.
  cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return flag_; });
  return flag_;
}

}  // namespace tolvo
