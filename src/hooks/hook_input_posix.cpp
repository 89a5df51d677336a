/*
 * Gathers standard input by alternating poll and read until the stream ends, the byte limit is
 * reached or one fixed deadline passes; whatever arrived by then is returned, even after an error.
 */
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "hooks/hook_input.h"

namespace tolvo {

std::string read_standard_input(std::size_t max_bytes, double wait_s) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                        std::chrono::duration<double>(wait_s));
  std::string out;
  char buf[8192];
  while (out.size() < max_bytes) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;                             // failed, or the time is up
    // POLLHUP still leads to a read, since a closed pipe may hold unread bytes; read then reports
    // the end with 0.
    if ((p.revents & (POLLIN | POLLHUP)) == 0) break;  // POLLNVAL, POLLERR: no input
    // With max_bytes 10000, a full first read of 8192 leaves 1808 to ask for.
    const std::size_t want = std::min(sizeof buf, max_bytes - out.size());
    const ssize_t n = ::read(STDIN_FILENO, buf, want);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the end, or an error
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace tolvo
