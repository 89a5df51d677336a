#pragma once

// For tests of code that must not wait on a FIFO put where a file was expected.

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

namespace tolvo::testing {

// Runs `read` on a thread. Reads that opened the FIFO at `fifo` and wait there for a writer are
// let go (by opening and closing the other end) after a generous while, and count as stuck: the
// test then fails instead of hanging.
inline bool finishes_without_a_writer(const std::filesystem::path& fifo,
                                      const std::function<void()>& read) {
#ifdef _WIN32
  (void)fifo;  // Windows has no FIFOs: a read there cannot wait on one
  read();
  return true;
#else
  auto done = std::async(std::launch::async, read);
  if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
    done.get();
    return true;
  }
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  done.get();
  return false;
#endif
}

}  // namespace tolvo::testing
