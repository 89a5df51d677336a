#pragma once

// A disk that is full for this process alone, for tests of writes that fail (POSIX only).

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <thread>

namespace tolvo::testing {

// While it lives, no file of this process may grow past `bytes`: a write then fails as on a
// full disk, whoever the tests run as. The test program's own standard output goes to a pipe
// meanwhile (and on to where it went before once the limit is gone): were it a file past the
// limit, as when the tests' output is sent to one, the log's line written there would fail,
// and the log would give up standard output for every later test of the program.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    std::fflush(stdout);
    int fds[2];
    if (::pipe(fds) == 0) {
      saved_stdout_ = ::dup(STDOUT_FILENO);
      ::dup2(fds[1], STDOUT_FILENO);
      ::close(fds[1]);
      reader_ = std::thread([this, fd = fds[0]] {
        char buf[4096];
        for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
          output_.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
      });
    }
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending us
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit small = old_;
    small.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FileSizeLimit() { lift(); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // Ends the limit (at the latest the end of its life does) and gives what the program wrote
  // to standard output under it, which has also gone on to the output of old.
  const std::string& lift() {
    if (lifted_) return output_;
    lifted_ = true;
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
    if (saved_stdout_ >= 0) {
      std::fflush(stdout);
      ::dup2(saved_stdout_, STDOUT_FILENO);  // the pipe's last writer: its reader ends
      ::close(saved_stdout_);
      reader_.join();
      std::fwrite(output_.data(), 1, output_.size(), stdout);
      std::fflush(stdout);
    }
    return output_;
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
  int saved_stdout_ = -1;
  std::thread reader_;
  std::string output_;
  bool lifted_ = false;
};

}  // namespace tolvo::testing
