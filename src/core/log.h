#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tolvo {

constexpr std::size_t LOG_QUEUE_CAPACITY = 4000;

// Writes "[HH:MM:SS] msg" (local time) to standard output, flushed, and queues the same
// line for the window. Any thread; one call writes one whole line. After a write to standard
// output failed (its reader went away), lines go to the window only.
void log(const std::string& msg);

// Queues a finished line for the window without waiting; drops it when the queue is full.
void log_line(const std::string& line);

// Takes up to `max` lines off the front of the window's queue (the window's drain timer).
std::vector<std::string> _drain_log_queue(std::size_t max);

// Number of lines currently queued.
std::size_t _log_queue_size();

struct Status {
  std::string state;  // "ok", "warn", "err", "idle"
  std::string label;
};

// Replaces both fields of the status record together.
void set_status(const std::string& state, const std::string& label);

// A copy of the status record, both fields read together.
Status _snapshot_status();

}  // namespace tolvo
