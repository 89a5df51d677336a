#include "core/log.h"

#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>

#include "core/time.h"

namespace tolvo {
namespace {

std::mutex g_log_queue_mutex;
std::deque<std::string> g_log_queue;

std::mutex g_stdout_mutex;
// Set once a write to standard output failed: its reader went away (or its disk is full).
// Writing on would only fail again; the window's copy of the log goes on.
bool g_stdout_gone = false;
LogFileSink g_log_file;  // under g_stdout_mutex

std::mutex STATUS_LOCK;
Status STATUS{"idle", "Starting…"};

// Standard output, then the log file, under one lock so both hold the lines in one order. A
// failure note of the file's comes back for the caller to log.
std::optional<std::string> write_out(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_stdout_mutex);
  if (!g_stdout_gone) {
    // One write per line, so lines of other writers to standard output never land inside it.
    std::string with_end = line + "\n";
    if (std::fwrite(with_end.data(), 1, with_end.size(), stdout) != with_end.size() ||
        std::fflush(stdout) != 0)
      g_stdout_gone = true;
  }
  if (!g_log_file) return std::nullopt;
  try {
    return g_log_file(line);
  } catch (...) {
    return std::nullopt;  // the file is best effort; standard output has the line
  }
}

}  // namespace

void log(const std::string& msg) {
  std::string line = "[" + local_clock_text(std::time(nullptr)) + "] " + msg;
  std::optional<std::string> note = write_out(line);
  try {
    log_line(line);
  } catch (...) {
    // The window's copy is best effort; the line already reached standard output.
  }
  if (note) log(*note);  // the sink reports a failure once, so this ends
}

void console_line(const std::string& line) {
  if (std::optional<std::string> note = write_out(line)) log(*note);
}

void set_log_file_sink(LogFileSink sink) {
  std::lock_guard<std::mutex> lock(g_stdout_mutex);
  g_log_file = std::move(sink);
}

void log_line(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_log_queue_mutex);
  if (g_log_queue.size() >= LOG_QUEUE_CAPACITY) return;
  g_log_queue.push_back(line);
}

std::vector<std::string> drain_log_queue(std::size_t max) {
  std::lock_guard<std::mutex> lock(g_log_queue_mutex);
  std::vector<std::string> out;
  while (!g_log_queue.empty() && out.size() < max) {
    out.push_back(std::move(g_log_queue.front()));
    g_log_queue.pop_front();
  }
  return out;
}

std::size_t log_queue_size() {
  std::lock_guard<std::mutex> lock(g_log_queue_mutex);
  return g_log_queue.size();
}

void set_status(const std::string& state, const std::string& label) {
  std::lock_guard<std::mutex> lock(STATUS_LOCK);
  STATUS.state = state;
  STATUS.label = label;
}

Status _snapshot_status() {
  std::lock_guard<std::mutex> lock(STATUS_LOCK);
  return STATUS;
}

}  // namespace tolvo
