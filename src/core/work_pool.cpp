#include "core/work_pool.h"

#include <utility>

namespace tolvo {

WorkPool::WorkPool(std::size_t items, unsigned threads, Work work)
    : items_(items), work_(std::move(work)) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  try {
    for (unsigned w = 0; w < threads; ++w) threads_.emplace_back([this, w] { run(w); });
  } catch (...) {
    // No thread to be had: those already running finish the list.
    if (threads_.empty()) throw;
  }
}

WorkPool::~WorkPool() {
  halt();
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
}

void WorkPool::halt() noexcept {
  halted_.store(true, std::memory_order_release);
}

void WorkPool::join() {
  for (std::thread& t : threads_)
    if (t.joinable()) t.join();
  std::lock_guard<std::mutex> lock(error_mutex_);
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void WorkPool::run(unsigned worker) noexcept {
  while (!halted()) {
    const std::size_t item = next_.fetch_add(1, std::memory_order_relaxed);
    if (item >= items_) return;
    try {
      work_(item, worker);
    } catch (...) {
      std::lock_guard<std::mutex> lock(error_mutex_);
      if (!error_ || item < error_item_) {
        error_ = std::current_exception();
        error_item_ = item;
      }
      halt();
    }
  }
}

}  // namespace tolvo
