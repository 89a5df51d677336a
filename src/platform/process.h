#pragma once

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace tolvo {

struct ProcessResult {
  bool started = false;     // false: the program could not be started (see start_error)
  std::string start_error;  // why it could not be started
  bool timed_out = false;   // killed at the time-out
  bool too_large = false;   // killed when standard output passed its cap
  bool stopped = false;     // killed (or never started) because the program is stopping
  int exit_code = -1;       // valid when started, not timed out and not crashed
  bool crashed = false;     // ended by a signal
  std::string out;          // standard output, as bytes
  std::string err;          // standard error, as bytes (its last bytes only, see OutputLimits)
};

// How much of a program's output is kept. Standard output is the program's answer: past
// `out_cap` bytes the program is killed (too_large) and `out` holds what came within the cap.
// Of standard error, which explains failures with its last lines, only the last `err_tail`
// bytes are kept.
struct OutputLimits {
  std::size_t out_cap = std::numeric_limits<std::size_t>::max();
  std::size_t err_tail = std::numeric_limits<std::size_t>::max();
};

// The seam for running programs: by argument list (no shell), `input` written to standard
// input which is then closed, both outputs collected within `limits`, killed after `timeout_s`
// seconds. The program is looked up on PATH. A stop of the program (watch_stop_event) kills it
// at once. No console window appears on Windows. Call it from a thread that Qt knows (the main
// thread or a QThread).
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                            const std::string& input, double timeout_s,
                            OutputLimits limits = {}) = 0;
};

ProcessRunner& process_runner();

}  // namespace tolvo
