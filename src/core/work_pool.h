#pragma once

// A few threads that share out a list of items: each takes the next item not yet begun, so items
// begin in increasing order, and the caller is free to collect their results in that order while
// later items are still being worked on.

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvo {

class WorkPool {
 public:
  using Work = std::function<void(std::size_t item, unsigned worker)>;

  // Starts `threads` threads (at least one) calling work(item, worker) for every item of
  // [0, items); `worker` in [0, threads) names the calling thread, for state of its own. An
  // exception that leaves `work` halts the pool; join() rethrows the one of the lowest item.
  WorkPool(std::size_t items, unsigned threads, Work work);
  // Halts and joins.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // No item begins after this; items under way run to their end (or look at halted()).
  void halt() noexcept;
  bool halted() const noexcept { return halted_.load(std::memory_order_acquire); }

  // Waits for every thread; rethrows what an item threw.
  void join();

 private:
  void run(unsigned worker) noexcept;

  const std::size_t items_;
  const Work work_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> halted_{false};
  std::mutex error_mutex_;
  std::exception_ptr error_;
  std::size_t error_item_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace tolvo
