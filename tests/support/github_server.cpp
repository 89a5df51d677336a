/*
 * Runs an HTTP server on a loopback port in its own thread and answers GET requests from a table
 * of exact paths. Each request is recorded under the mutex, then answered by its route's handler
 * or with a 404. The test thread changes routes and reads the record through the same mutex.
 * Helpers beside it give a refused address, a clock the test moves, the queued log lines and
 * unique tokens.
 */
#include "github_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "core/log.h"
#include "platform_base/clock.h"

namespace tolvo::testing {
namespace {

bool iequals(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 127 can be, hence
           // the casts.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> GitHubRequest::param(const std::string& name) const {
  for (const auto& [k, v] : query) {
    // The first match wins when a parameter is repeated, and the name's case counts, unlike in
    // header().
    if (k == name) return v;
  }
  return std::nullopt;
}

std::optional<std::string> GitHubRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

GitHubServer::GitHubServer() : server_(std::make_unique<httplib::Server>()) {
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    GitHubRequest recorded;
    recorded.path = req.path;
    for (const auto& [k, v] : req.params) recorded.query.emplace_back(k, v);
    for (const auto& [k, v] : req.headers) {
      // httplib adds these itself; they were never on the wire.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
        continue;
      recorded.headers.emplace_back(k, v);
    }
    // Copied out under the lock and called after it is released, so a handler may itself call
    // route() or requests() without deadlock. The request is recorded first, so a client holding
    // its answer can already find it in requests().
    Handler handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(recorded);
      if (auto it = routes_.find(req.path); it != routes_.end()) handler = it->second;
    }
    GitHubReply reply =
        handler ? handler(recorded) : GitHubReply{404, R"({"message":"Not Found"})", {}};
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    res.set_content(reply.body, "application/json");
  });
  int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) throw std::runtime_error("cannot bind a loopback port");
  base_url_ = "http://127.0.0.1:" + std::to_string(port);
  // Set only after the bind, since the port is unknown until then.
  env_ = std::make_unique<ScopedEnv>("TOLVO_GITHUB_API_URL", base_url_);
  // The socket listens from here on, so requests made before the thread runs simply queue.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

GitHubServer::~GitHubServer() {
  while (!server_->is_running()) std::this_thread::yield();
  // The wait above matters: a stop() that came before the server was running would have nothing to
  // stop, and the join would then wait forever.
  server_->stop();
  thread_.join();
}

void GitHubServer::route(const std::string& path, GitHubReply reply) {
  // The handler holds its own copy of the reply and gives it out again for every request.
  route(path, Handler([reply](const GitHubRequest&) { return reply; }));
}

void GitHubServer::route(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_[path] = std::move(handler);
}

std::vector<GitHubRequest> GitHubServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<std::string> GitHubServer::paths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& r : requests_) out.push_back(r.path);
  return out;
}

void GitHubServer::clear_requests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

std::string closed_loopback_url() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("cannot create a socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname then reads back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind a loopback port");
  }
  ::close(fd);  // bound but never listening: a connection there is refused
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

namespace gh {

ManualClock::ManualClock(double start) : t_(std::make_shared<std::atomic<double>>(start)) {
  // The function shares ownership of the value, so a thread still reading the clock as this object
  // dies does not touch freed memory.
  set_clock_for_testing([t = t_] { return t->load(); });
}
ManualClock::~ManualClock() {
  set_clock_for_testing({});
}
void ManualClock::set(double t) {
  t_->store(t);
}
void ManualClock::advance(double seconds) {
  // A separate load and store, so only one thread at a time may move the clock; readers may be on
  // any thread. From 100, advance(5) gives 105.
  t_->store(t_->load() + seconds);
}

std::vector<std::string> drain_log() {
  return drain_log_queue(LOG_QUEUE_CAPACITY);
}

std::string fresh_token() {
  static std::atomic<int> n{0};
  // The atomic increment gives each caller its own number, even across threads: the first token is
  // "ghp_test1secret".
  return "ghp_test" + std::to_string(++n) + "secret";
}

}  // namespace gh
}  // namespace tolvo::testing
