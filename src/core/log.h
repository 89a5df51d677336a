#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvo {

constexpr std::size_t LOG_QUEUE_CAPACITY = 4000;

// Writes "[HH:MM:SS] msg" (local time) to standard output, flushed, and to the log file, and
// queues the same line for the window. Any thread; one call writes one whole line. After a write to
// standard output failed (its reader went away), lines go to the window only.
void log(const std::string& msg);

// Writes a finished line (no time stamp, not for the window: the bracketed console lines) to
// standard output, flushed, and to the log file when one is set. Any thread; one whole line.
void console_line(const std::string& line);

// Where every line written to standard output also goes (the log file), in the order written;
// called under the output lock, so it must not log. What it returns is logged once as a line of
// its own (its failure). Empty: none. Set once at start-up.
using LogFileSink = std::function<std::optional<std::string>(const std::string& line)>;
void set_log_file_sink(LogFileSink sink);

// Queues a finished line for the window without waiting; drops it when the queue is full.
void log_line(const std::string& line);

// Takes up to `max` lines off the front of the window's queue (the window's drain timer).
std::vector<std::string> drain_log_queue(std::size_t max);

// Number of lines currently queued.
std::size_t log_queue_size();

struct Status {
  std::string state;  // "ok", "warn", "err", "idle"
  std::string label;
};

// Replaces both fields of the status record together.
void set_status(const std::string& state, const std::string& label);

// A copy of the status record, both fields read together.
Status _snapshot_status();

}  // namespace tolvo
