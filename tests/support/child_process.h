#pragma once

// A real child process for end-to-end tests: started with its own environment additions, its
// standard output and error collected in the background, waited for with a limit, signalled.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolvo::testing {

class ChildProcess {
 public:
  // `env` adds to (or, with an empty optional, removes from) the test's own environment.
  // With `stdout_fd` the child writes its standard output there (the test reads it, or stops
  // reading it) instead of into out().
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::optional<std::string>>& env = {},
               int stdout_fd = -1);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void signal(int sig);
  // Waits for the exit; the exit status, or std::nullopt when the limit passed first.
  std::optional<int> wait(std::chrono::milliseconds limit);
  // Waits until standard output holds `text` (true) or the limit passes (false).
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit);
  std::string out() const;
  std::string err() const;
  bool exited_by_signal() const { return signalled_; }
  // Whether the system wrote a core dump of it as it ended.
  bool dumped_core() const { return core_dumped_; }
  // For looking at the running child from outside (/proc/<pid>).
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1, err_fd_ = -1;
  std::thread out_reader_, err_reader_;
  mutable std::mutex mutex_;
  std::string out_, err_;
  std::optional<int> status_;
  bool signalled_ = false;
  bool core_dumped_ = false;
};

}  // namespace tolvo::testing
