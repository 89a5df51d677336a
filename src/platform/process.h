#pragma once

#include <string>
#include <vector>

namespace tolvo {

struct ProcessResult {
  bool started = false;     // false: the program could not be started (see start_error)
  std::string start_error;  // why it could not be started
  bool timed_out = false;   // killed at the time-out
  int exit_code = -1;       // valid when started, not timed out and not crashed
  bool crashed = false;     // ended by a signal
  std::string out;          // standard output, as bytes
  std::string err;          // standard error, as bytes
};

// The seam for running programs: by argument list (no shell), `input` written to standard
// input which is then closed, both outputs collected, killed after `timeout_s` seconds. The
// program is looked up on PATH. No console window appears on Windows. Call it from a thread
// that Qt knows (the main thread or a QThread).
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                            const std::string& input, double timeout_s) = 0;
};

ProcessRunner& process_runner();

}  // namespace tolvo
