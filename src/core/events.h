#pragma once

#include <condition_variable>
#include <mutex>

namespace tolvo {

// A thread-safe flag: set, clear, is_set and a timed wait that reports whether it is set.
class Event {
 public:
  void set();
  void clear();
  bool is_set() const;
  // Waits up to `seconds` for the flag; returns whether it is set when the wait ends.
  bool wait_for(double seconds);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool flag_ = false;
};

}  // namespace tolvo
