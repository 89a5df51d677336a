/*
 * Plays a remote HTTP service on loopback in two ways. One is a full httplib server whose verbs
 * all lead to Impl::handle, which records the request, finds a handler by method and path, and can
 * park the reply until release_held(). The other is a bare socket that stores one request's raw
 * bytes and sends a fixed text back. Both work on background threads: the server's routes, record
 * and release flag share a mutex, while the raw capture's buffer is handed to the test only after
 * its thread is joined.
 */
#include "http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>

namespace tolvo::testing {

namespace {

// Returns -1 for anything but a hex digit, which percent_decode() uses to recognise a malformed
// escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "%2F" into 2 * 16 + 15 = 47, a slash, and "+" into a space. An escape that is cut short or
// has bad digits, such as "%4" or "%zz", is copied through unchanged.
std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else if (s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// The query of the request line only (a server would also fold a form body in).
std::vector<std::pair<std::string, std::string>> query_of(const std::string& target) {
  // Splits on '&' and '=' before decoding, so an escaped separator inside a value stays part of
  // it: "/a?x=1&&y=b%26c&z" gives x="1", y="b&c" and z="", and the empty piece is dropped.
  std::vector<std::pair<std::string, std::string>> out;
  auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::string rest = target.substr(q + 1);
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t amp = rest.find('&', start);
    if (amp == std::string::npos) amp = rest.size();
    std::string part = rest.substr(start, amp - start);
    if (!part.empty()) {
      auto eq = part.find('=');
      out.emplace_back(percent_decode(part.substr(0, eq)),
                       eq == std::string::npos ? "" : percent_decode(part.substr(eq + 1)));
    }
    // After the last piece amp equals rest.size(), so start passes the end and the loop stops.
    start = amp + 1;
  }
  return out;
}

}  // namespace

// If a header was sent more than once, this returns the first one recorded; go through headers to
// see the others.
std::optional<std::string> ReceivedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return std::nullopt;
}

struct LoopbackHttpServer::Impl {
  httplib::Server server;
  std::thread thread;
  // Set when the accept loop returns, so that the constructor's wait also ends if the loop never
  // gets going. It is atomic because it is read without the mutex.
  std::atomic<bool> listen_ended{false};

  mutable std::mutex mutex;
  std::condition_variable released_cv;
  // Nothing sets this back to false: after one release_held(), later responses marked hold are
  // answered without waiting.
  bool released = false;
  std::map<std::pair<std::string, std::string>, Handler> routes;
  std::vector<ReceivedRequest> received;

  void handle(const httplib::Request& req, httplib::Response& res) {
    ReceivedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.query = query_of(req.target);
    r.body = req.body;

    // A copy is taken under the lock and run outside it, so a handler may call on() or requests()
    // on this server, and replacing a route does not disturb a call in progress.
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back(r);
      auto it = routes.find({req.method, req.path});
      if (it != routes.end()) handler = it->second;
    }
    if (!handler) {
      res.status = 404;
      res.set_content("{\"message\":\"Not Found\"}", "application/json");
      return;
    }
    CannedResponse out = handler(r);
    if (out.hold) {
      std::unique_lock<std::mutex> lock(mutex);
      // The condition covers a release that came before this wait. Waiting gives up the mutex, so
      // other requests are still recorded meanwhile.
      released_cv.wait(lock, [&] { return released; });
    }
    res.status = out.status;
    for (const auto& [k, v] : out.headers) res.set_header(k, v);
    res.set_content(out.body, out.content_type);
  }
};

LoopbackHttpServer::LoopbackHttpServer() : impl_(std::make_unique<Impl>()) {
  auto route = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->handle(req, res);
  };
  // The catch-all pattern brings requests for unset routes to handle() too, where they are
  // recorded before the 404.
  const char* any = ".*";
  impl_->server.Get(any, route);
  impl_->server.Post(any, route);
  impl_->server.Put(any, route);
  impl_->server.Patch(any, route);
  impl_->server.Delete(any, route);
  // The socket listens once bound, so clients may connect before the accept loop runs.
  port_ = impl_->server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind a loopback HTTP server");
  impl_->thread = std::thread([this] {
    impl_->server.listen_after_bind();
    impl_->listen_ended = true;
  });
  // httplib's stop() does nothing before the accept loop runs, so the server must be running
  // before anyone can end it.
  while (!impl_->server.is_running() && !impl_->listen_ended)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // Held replies must go first: a handler still waiting on released_cv would keep the server from
  // winding down, and the join below would hang.
  release_held();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string LoopbackHttpServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void LoopbackHttpServer::on(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->routes[{method, path}] = std::move(handler);
}

void LoopbackHttpServer::reply(const std::string& method, const std::string& path,
                               CannedResponse response) {
  on(method, path, [response](const ReceivedRequest&) { return response; });
}

void LoopbackHttpServer::reply_sequence(const std::string& method, const std::string& path,
                                        std::vector<CannedResponse> responses) {
  // With an empty list, size() - 1 below would wrap around and index out of range.
  if (responses.empty()) throw std::invalid_argument("reply_sequence needs a response");
  // The state is shared by pointer because handle() copies the handler for each request: the
  // copies must advance one counter, and a mutex cannot be copied into a std::function.
  auto state = std::make_shared<std::pair<std::mutex, std::size_t>>();
  on(method, path, [responses = std::move(responses), state](const ReceivedRequest&) {
    std::lock_guard<std::mutex> lock(state->first);
    // With two responses the counter runs 0, 1, 2, 3 and the index 0, 1, 1, 1.
    std::size_t i = std::min(state->second++, responses.size() - 1);
    return responses[i];
  });
}

std::vector<ReceivedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->received;
}

std::size_t LoopbackHttpServer::request_count() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->received.size();
}

void LoopbackHttpServer::clear_requests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->received.clear();
}

void LoopbackHttpServer::release_held() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Set under the mutex, so that a waiter cannot test the old value and then miss the
    // notification.
    impl_->released = true;
  }
  impl_->released_cv.notify_all();
}

RawHttpCapture::RawHttpCapture(std::string response) : response_(std::move(response)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 1) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    pollfd pfd{listen_fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 30000) <= 0) return;  // the destructor shuts the socket down
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    char buf[4096];
    // npos means that the head has not been parsed yet; it becomes 0, or the Content-Length, once
    // the blank line arrives.
    std::size_t body_wanted = std::string::npos;
    // A request may arrive in several pieces, so the buffer is examined again after each read.
    for (;;) {
      auto head_end = received_.find("\r\n\r\n");
      if (head_end != std::string::npos && body_wanted == std::string::npos) {
        body_wanted = 0;
        std::string head = received_.substr(0, head_end);
        // Starts from the first line break, which skips the request line; each later step puts
        // `at` on the start of a header line.
        for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos;) {
          at += 2;
          if (strncasecmp(head.c_str() + at, "content-length:", 15) == 0)
            body_wanted = std::stoul(head.substr(at + 15));
        }
      }
      // The 4 counts the "\r\n\r\n" that ends the head: with head_end at 100 and a Content-Length
      // of 5, the request is complete at 109 bytes.
      if (head_end != std::string::npos && received_.size() >= head_end + 4 + body_wanted) break;
      pollfd cfd{fd, POLLIN, 0};
      if (::poll(&cfd, 1, 30000) <= 0) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      // A client that closes early ends the reading only; what came so far is kept and the
      // response is still sent.
      if (n <= 0) break;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    // A client may hang up before taking the whole answer: that is no signal to end the test.
    (void)!::send(fd, response_.data(), response_.size(), MSG_NOSIGNAL);
    ::close(fd);
  });
}

RawHttpCapture::~RawHttpCapture() {
  ::shutdown(listen_fd_, SHUT_RDWR);
  // The descriptor is closed only after the join, so the thread cannot poll a number that has been
  // given to another file.
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::string RawHttpCapture::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string RawHttpCapture::request() {
  // The join both waits for the exchange and makes received_ readable without a lock. Later calls
  // return the same text; if no client connects, the result is empty after the 30-second poll.
  if (thread_.joinable()) thread_.join();
  return received_;
}

}  // namespace tolvo::testing
