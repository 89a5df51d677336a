#pragma once

// A GitHub REST API stand-in on 127.0.0.1 for tests: answers the routes a test gives it,
// records every request (path, query, headers), and points TOLVO_GITHUB_API_URL at itself for
// its lifetime. Routes nobody set answer 404 {"message":"Not Found"}, as the service does.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "temp_env.h"

namespace httplib {
class Server;
}

namespace tolvo::testing {

struct GitHubRequest {
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::vector<std::pair<std::string, std::string>> headers;  // as received

  // Query parameter / header value, the header looked up without regard to case.
  std::optional<std::string> param(const std::string& name) const;
  std::optional<std::string> header(const std::string& name) const;
};

struct GitHubReply {
  int status = 200;
  std::string body = "{}";
  std::vector<std::pair<std::string, std::string>> headers = {};
};

class GitHubServer {
 public:
  using Handler = std::function<GitHubReply(const GitHubRequest&)>;

  GitHubServer();
  ~GitHubServer();
  GitHubServer(const GitHubServer&) = delete;
  GitHubServer& operator=(const GitHubServer&) = delete;

  // Answer `path` (exact match) with a fixed reply, or from a handler; replaces an earlier route.
  void route(const std::string& path, GitHubReply reply);
  void route(const std::string& path, Handler handler);

  std::vector<GitHubRequest> requests() const;
  std::vector<std::string> paths() const;  // of the recorded requests, in order
  void clear_requests();
  std::string base_url() const { return base_url_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::string base_url_;
  std::unique_ptr<ScopedEnv> env_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Handler> routes_;
  std::vector<GitHubRequest> requests_;
};

// A base URL on which nothing listens (a port that was just bound and released), for network
// failures.
std::string closed_loopback_url();

namespace gh {

// Puts the process clock under the test's control for the object's lifetime.
class ManualClock {
 public:
  explicit ManualClock(double start);
  ~ManualClock();
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;
  void set(double t);
  void advance(double seconds);

 private:
  std::shared_ptr<std::atomic<double>> t_;
};

// Takes every line queued for the window so far (the daemon log, time-stamped).
std::vector<std::string> drain_log();

// A token no earlier test in this process has used, so the source caches start cold.
std::string fresh_token();

}  // namespace gh

}  // namespace tolvo::testing
