/*
 * Tests a display by opening a real connection to the socket its name leads to, then closing it
 * without sending anything. The two public functions parse the session value into a socket path or
 * a host and port, and pass that to connect_unix or connect_tcp, which both end in connect_within.
 * Among these helpers an empty string means connected and any other text is the reason for
 * failure; the public functions turn the empty string into std::nullopt and wrap other text with
 * the display and address. Calls share no state, and a host lookup shares just one
 * reference-counted Lookup with its thread.
 */
#include "platform/display_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace tolvo {
namespace {

constexpr int X_TCP_BASE_PORT = 6000;
// 65535 - 6000 = 59535, so the port computed from an accepted display number stays within the TCP
// range.
constexpr long MAX_DISPLAY_NUMBER = 65535 - X_TCP_BASE_PORT;
constexpr std::size_t MAX_NAME = 4096;  // longer session variables are not display names

// Closes the socket on every way out of connect_within. Copying is deleted because two owners
// would close the same descriptor twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string errno_text(int err) {
  return std::strerror(err);
}

// Connects a non-blocking socket to `addr` within `timeout_ms`: empty when it connected, else
// the error text.
std::string connect_within(int family, const sockaddr* addr, socklen_t len, int timeout_ms) {
  // Non-blocking, so that connect returns at once and the waiting is left to poll, which can keep
  // a time limit.
  Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return errno_text(errno);
  if (::connect(fd.get(), addr, len) == 0) return {};
  // After either of these two errors the attempt goes on in the background, so its outcome is
  // awaited below.
  if (errno != EINPROGRESS && errno != EINTR) return errno_text(errno);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    // Recomputed on each turn so that signals cannot stretch the limit: a 1000 ms wait interrupted
    // after 300 ms resumes with 700 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "timed out";
    pollfd p{fd.get(), POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno_text(errno);
    if (ready == 0) return "timed out";
    // poll also wakes when the connection was refused, so readiness alone proves nothing; SO_ERROR
    // holds the real outcome.
    int err = 0;
    socklen_t err_len = sizeof err;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return errno_text(errno);
    return err == 0 ? std::string() : errno_text(err);
  }
}

// Empty when a stream socket at `path` takes a connection; `abstract` names a socket in the
// abstract namespace (Linux) instead of the file system.
std::string connect_unix(const std::string& path, bool abstract, int timeout_ms) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::size_t offset = abstract ? 1 : 0;
  // A file system path needs room for its terminating zero, an abstract name for its leading zero.
  // Either way one byte of sun_path is reserved, and a longer name is refused rather than cut.
  if (path.empty() || path.size() + offset + (abstract ? 0 : 1) > sizeof addr.sun_path) {
    return "not a usable socket path";
  }
  std::memcpy(addr.sun_path + offset, path.data(), path.size());
  // Each byte within the length belongs to an abstract name, so no trailing zero may be counted.
  // For the 17 bytes of "/tmp/.X11-unix/X0" both kinds come to 18 bytes after the offset of
  // sun_path: 1 + 17 or 17 + 1.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() +
                                          (abstract ? 0 : 1));
  return connect_within(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), len, timeout_ms);
}

// The addresses of `host`, looked up on a thread of its own so that a slow name service cannot
// hold start-up past `timeout_ms`. A late answer is dropped by that thread.
struct Lookup {
  // Guards the three fields below, which the lookup thread fills in together.
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  int status = 0;
  addrinfo* result = nullptr;
  // Runs when the last holder lets go, which after a timeout is the lookup thread, so a late
  // result is still freed.
  ~Lookup() {
    if (result) ::freeaddrinfo(result);
  }
};

std::string connect_tcp(const std::string& host, int port, int timeout_ms) {
  // One deadline covers the lookup and all connection attempts together.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto lookup = std::make_shared<Lookup>();
  // Everything is captured by value because the detached thread may outlive this call. getaddrinfo
  // runs without the mutex, so the waiting caller can reacquire it at the deadline.
  std::thread([lookup, host, port] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    const int status = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &result);
    std::lock_guard<std::mutex> lock(lookup->mutex);
    lookup->status = status;
    lookup->result = result;
    lookup->done = true;
    lookup->done_cv.notify_all();
  }).detach();
  std::unique_lock<std::mutex> lock(lookup->mutex);
  // The predicate covers an answer that arrives before the wait begins, as well as spurious
  // wake-ups.
  if (!lookup->done_cv.wait_until(lock, deadline, [&] { return lookup->done; })) {
    return "looking up the host timed out";
  }
  if (lookup->status != 0) return ::gai_strerror(lookup->status);
  std::string last = "no address";
  for (const addrinfo* a = lookup->result; a; a = a->ai_next) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "timed out";
    // Each address gets whatever time is left; if all of them fail, the error of the last one is
    // reported.
    last = connect_within(a->ai_family, a->ai_addr, a->ai_addrlen, static_cast<int>(left.count()));
    if (last.empty()) return {};
  }
  return last;
}

std::string quoted(const std::string& s) {
  return "'" + s + "'";
}

}  // namespace

std::optional<std::string> x11_display_problem(const std::string& display, int timeout_ms) {
  const std::string name = "X display " + quoted(display.substr(0, 200));
  if (display.empty()) return std::string("DISPLAY is empty");
  if (display.size() > MAX_NAME) return name + " is not a display name";
  // A launchd-style DISPLAY is the path of the server's socket itself.
  if (display[0] == '/') {
    std::string err = connect_unix(display, false, timeout_ms);
    if (err.empty()) return std::nullopt;
    return "cannot connect to " + name + ": " + display + ": " + err;
  }
  std::string rest = display;
  std::string protocol;
  if (const auto slash = rest.find('/'); slash != std::string::npos) {
    protocol = rest.substr(0, slash);
    rest = rest.substr(slash + 1);
  }
  // The last colon separates the number, since an IPv6 host contains colons itself.
  // "localhost:10.0" gives host "localhost" and number "10" once the screen is cut off.
  const auto colon = rest.rfind(':');
  if (colon == std::string::npos) return name + " is not a display name";
  std::string host = rest.substr(0, colon);
  std::string number = rest.substr(colon + 1);
  if (const auto dot = number.find('.'); dot != std::string::npos) number.resize(dot);
  // The order matters: at most five characters, all digits, are established before std::stol runs,
  // so it can neither throw nor overflow. A host still ending in a colon comes from a double
  // colon, as in "host::0", and is refused.
  if (number.empty() || number.size() > 5 ||
      number.find_first_not_of("0123456789") != std::string::npos ||
      std::stol(number) > MAX_DISPLAY_NUMBER || (!host.empty() && host.back() == ':')) {
    return name + " is not a display name";
  }
  // The resolver expects an IPv6 address without brackets: "[::1]" becomes "::1".
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }

  // With the protocol "unix" any host part is ignored.
  const bool local = protocol == "unix" || (protocol.empty() && (host.empty() || host == "unix"));
  if (local) {
    const std::string path = "/tmp/.X11-unix/X" + number;
    // Linux alone has the abstract socket namespace, where X servers listen as well.
#if defined(__linux__)
    if (connect_unix(path, true, timeout_ms).empty()) return std::nullopt;
#endif
    // Only this second attempt's error is reported, as it matches the path shown in the message.
    std::string err = connect_unix(path, false, timeout_ms);
    if (err.empty()) return std::nullopt;
    return "cannot connect to " + name + ": " + path + ": " + err;
  }
  if (!protocol.empty() && protocol != "tcp" && protocol != "inet" && protocol != "inet6") {
    return name + " names a protocol that cannot be checked";
  }
  // Display 10 is tried on port 6010.
  const int port = X_TCP_BASE_PORT + static_cast<int>(std::stol(number));
  std::string err = connect_tcp(host, port, timeout_ms);
  if (err.empty()) return std::nullopt;
  return "cannot connect to " + name + ": " + host + ":" + std::to_string(port) + ": " + err;
}

std::optional<std::string> wayland_display_problem(const std::string& wayland_display,
                                                   const std::string& runtime_dir, int timeout_ms) {
  const std::string name = "Wayland display " + quoted(wayland_display.substr(0, 200));
  if (wayland_display.empty()) return std::string("WAYLAND_DISPLAY is empty");
  if (wayland_display.size() > MAX_NAME) return name + " is not a display name";
  std::string path = wayland_display;
  // A relative name such as "wayland-0" is joined to the runtime directory; an absolute path does
  // not need that directory to be set.
  if (path[0] != '/') {
    if (runtime_dir.empty()) return "cannot find " + name + ": XDG_RUNTIME_DIR is not set";
    path = runtime_dir + "/" + wayland_display;
  }
  std::string err = connect_unix(path, false, timeout_ms);
  if (err.empty()) return std::nullopt;
  return "cannot connect to " + name + ": " + path + ": " + err;
}

}  // namespace tolvo
