#include "logscan/claude_logs_pool.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <utility>

#include "platform_base/paths.h"
#include "platform_base/processors.h"

namespace tolvo::claude_logs_internal {

unsigned scan_threads_for(unsigned cores, const std::optional<std::string>& env) {
  unsigned n = std::clamp(cores, 1u, MAX_SCAN_THREADS);
  if (env && !env->empty()) {
    unsigned asked = 0;
    const char* end = env->data() + env->size();
    const auto [ptr, ec] = std::from_chars(env->data(), end, asked);
    if (ec == std::errc() && ptr == end && asked >= 1) n = std::min(asked, MAX_SCAN_THREADS);
  }
  return n;
}

unsigned scan_threads() {
  return scan_threads_for(usable_processors(), env_utf8("TOLVO_SCAN_THREADS"));
}

BatchHandOver::BatchHandOver(std::size_t files, std::size_t budget, std::size_t per_head)
    : files_(files),
      budget_(std::max<std::size_t>(budget, 1)),
      per_head_(std::max<std::size_t>(per_head, 1)) {}

void BatchHandOver::put(std::size_t file, Batch&& batch) {
  std::unique_lock<std::mutex> lock(mutex_);
  File& f = files_[file];
  for (;;) {
    if (halted()) throw PassHalted{};
    const bool head = file == head_;
    if (queued_ < budget_ || (head && f.batches.size() < per_head_)) break;
    // Each worker waits on its own file, woken alone when it may go on: a wake-up of every
    // worker for each batch taken would cost more than the reading.
    f.waiting = true;
    if (!head) waiting_.push_back(file);
    f.room.wait(lock);
  }
  f.waiting = false;
  queued_ += weight_of(batch.recs.size());
  f.batches.push_back(std::move(batch));
  if (file == head_) ready_.notify_one();
}

bool BatchHandOver::wake(File& f) {
  if (!f.waiting) return false;
  f.waiting = false;
  return true;
}

void BatchHandOver::finish(std::size_t file, std::exception_ptr error) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_[file].done = true;
  files_[file].error = std::move(error);
  if (file == head_) ready_.notify_one();
}

bool BatchHandOver::take(std::size_t file, Batch& out, const std::function<void()>& stop_check) {
  // Workers to wake, woken once the lock is let go (a worker woken under it would only wait
  // for it again).
  std::vector<File*> woken;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    File& f = files_[file];
    if (file != head_) {
      head_ = file;
      if (wake(f)) f.room.notify_one();  // its worker may go on now, before the wait below
    }
    const auto tick = std::chrono::duration<double>(STOP_TICK_S);
    while (f.batches.empty() && !f.done) {
      if (stop_check) {
        lock.unlock();
        stop_check();
        lock.lock();
      }
      ready_.wait_for(lock, tick, [&] { return !f.batches.empty() || f.done; });
    }
    if (f.batches.empty()) {
      if (f.error) std::rethrow_exception(std::exchange(f.error, nullptr));
      return false;
    }
    out = std::move(f.batches.front());
    f.batches.pop_front();
    queued_ -= weight_of(out.recs.size());
    // Workers are woken once half the room is free, as many as there is room for, the longest
    // waiting first: each goes on for several batches before it waits again.
    if (f.batches.size() <= per_head_ / 2 && wake(f)) woken.push_back(&f);
    while (queued_ <= budget_ / 2 && queued_ + woken.size() < budget_ && !waiting_.empty()) {
      File& w = files_[waiting_.front()];
      waiting_.pop_front();
      if (wake(w)) woken.push_back(&w);
    }
  }
  for (File* w : woken) w->room.notify_one();
  return true;
}

std::size_t BatchHandOver::queued() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_;
}

void BatchHandOver::halt() {
  std::lock_guard<std::mutex> lock(mutex_);
  halted_.store(true, std::memory_order_release);
  for (File& f : files_) {
    f.waiting = false;
    f.room.notify_all();
  }
}

}  // namespace tolvo::claude_logs_internal
