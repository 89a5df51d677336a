#pragma once

// The threads of a full pass over the logs (every file read from its start: a report, the first
// scan of the week): each file's lines are read on a worker of a WorkPool into batches of
// counted lines with texts of their own, and handed to the one thread that adds them up, file by
// file in the order the scan adds them, so the result is that of a scan on one thread.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "logscan/claude_logs_store.h"

namespace tolvo::claude_logs_internal {

// Threads for a full pass: one per processor the program may run on (usable_processors, so
// `taskset -c 0,1` gives two) up to MAX_SCAN_THREADS; the environment variable
// TOLVO_SCAN_THREADS (a number from 1 on) sets another count under the same cap.
inline constexpr unsigned MAX_SCAN_THREADS = 16;
unsigned scan_threads();
// The rule itself: `cores` as usable_processors() reports them (0: unknown), `env` the variable's
// value.
unsigned scan_threads_for(unsigned cores, const std::optional<std::string>& env);

// How often a thread that waits for another looks at the stop, in seconds.
inline constexpr double STOP_TICK_S = 0.05;

// Raised inside a worker whose pass was halted, to leave the file it reads.
struct PassHalted {};

// Counted lines read from one chunk of a file, with the texts they refer to.
struct Batch {
  // A chunk's texts are a few kilobytes: small blocks let many batches wait at little cost.
  static constexpr std::size_t TEXT_BLOCK = 4096;
  std::vector<Rec> recs;
  std::vector<std::uint64_t> digests;  // pair_digest of each line's pair, 0 for none
  Interner strings{TEXT_BLOCK};
};

// Batches that may wait to be taken, per thread of the pass (the weight of so many full ones,
// see weight_of), and of the file being taken; and the counted lines a batch gathers before it
// is handed on (fewer only at the end of a file): each hand-over takes a lock that every
// thread of the pass shares.
inline constexpr std::size_t BATCHES_PER_THREAD = 2;
inline constexpr std::size_t BATCHES_OF_THE_HEAD = 8;
inline constexpr std::size_t LINES_PER_BATCH = 1024;

// What a batch weighs against the room of a pass: one, and one more for every WEIGHT_LINES of
// its lines. A small file's one short batch weighs little, so that while one large file is
// read the other threads can read many small ones ahead of it.
inline constexpr std::size_t WEIGHT_LINES = 64;
inline constexpr std::size_t weight_of(std::size_t lines) {
  return 1 + lines / WEIGHT_LINES;
}

// Batches of the files of a pass, from the workers to the thread that takes them in file
// order. Memory is bounded by the weight of the batches (weight_of), not by the files: a
// worker waits while the batches not taken yet weigh `budget`, except for the file being
// taken, which may hold `per_head` batches of its own (so that it can always go on).
class BatchHandOver {
 public:
  BatchHandOver(std::size_t files, std::size_t budget, std::size_t per_head);

  // Workers. put() waits for room and throws PassHalted once the pass is halted.
  void put(std::size_t file, Batch&& batch);
  void finish(std::size_t file, std::exception_ptr error = nullptr);

  // The taker: the next batch of `file` (in ascending order of files), or false once the file
  // is done; rethrows what ended the file. While it waits it calls `stop_check` every tick,
  // which may throw.
  bool take(std::size_t file, Batch& out, const std::function<void()>& stop_check);

  // Wakes and ends every wait of the workers.
  void halt();
  // The weight of the batches handed over and not taken yet.
  std::size_t queued();
  bool halted() const { return halted_.load(std::memory_order_acquire); }

 private:
  struct File {
    std::deque<Batch> batches;
    bool done = false;
    bool waiting = false;  // its worker waits for room
    std::condition_variable room;
    std::exception_ptr error;
  };
  // Marks the file's worker as no longer waiting; true when it was (and is to be notified).
  bool wake(File& f);

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::size_t> waiting_;  // files whose workers wait for room under the budget
  std::vector<File> files_;
  std::size_t head_ = 0;
  std::size_t queued_ = 0;  // the weight of the batches not taken yet
  const std::size_t budget_, per_head_;
  std::atomic<bool> halted_{false};
};

}  // namespace tolvo::claude_logs_internal
