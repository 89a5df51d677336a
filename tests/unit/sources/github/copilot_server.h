/*
 * Runs an httplib server on a free loopback port in its own thread. The handler adds each GET to a
 * list of seen requests, then looks its decoded path up in a table of answers; a path without an
 * entry gets a 404 with a JSON body. The test thread fills that table and reads the list while the
 * server thread uses both, so one mutex guards them. A separate helper captures standard output
 * and keeps the lines with the copilot_stats prefix.
 */
#pragma once

// A GitHub REST API stand-in on 127.0.0.1 with canned answers per path, for the Copilot
// tests. It points TOLVO_GITHUB_API_URL at itself for its lifetime and records every request.

#include <httplib.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "temp_env.h"

namespace tolvo::testing {

struct SeenRequest {
  std::string path;      // decoded
  std::string raw_path;  // as sent, percent-encoding intact
  std::multimap<std::string, std::string> params;
  std::string authorization;
  std::string accept;
  std::string api_version;
  std::size_t header_count = 0;
};

class CopilotServer {
 public:
  CopilotServer() {
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      SeenRequest seen{req.path,
                       req.target.substr(0, req.target.find('?')),
                       {req.params.begin(), req.params.end()},
                       req.get_header_value("Authorization"),
                       req.get_header_value("Accept"),
                       req.get_header_value("X-GitHub-Api-Version"),
                       0};
      // Counts header lines, not distinct names: sending each of the three once gives 3, and a
      // repeated Authorization would make it 4.
      seen.header_count = req.headers.count("Authorization") + req.headers.count("Accept") +
                          req.headers.count("X-GitHub-Api-Version");
      seen_.push_back(std::move(seen));
      auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        res.set_content(R"({"message":"Not Found"})", "application/json");
      } else {
        res.status = it->second.first;
        res.set_content(it->second.second, "application/json");
      }
    });
    // Binding comes before the thread starts, so port_ is known when url() is built below.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    env_.emplace("TOLVO_GITHUB_API_URL", url());
  }

  ~CopilotServer() { stop(); }
  CopilotServer(const CopilotServer&) = delete;
  CopilotServer& operator=(const CopilotServer&) = delete;

  // Stops answering; the port then refuses connections, and TOLVO_GITHUB_API_URL still
  // points at it.
  void stop() {
    // A second call, such as the destructor's after a test has stopped the server itself, finds
    // the thread joined and returns. The wait below matters because a stop sent before the listen
    // loop runs could be missed, and join() would then hang.
    if (!thread_.joinable()) return;
    while (!server_.is_running()) std::this_thread::yield();
    server_.stop();
    thread_.join();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void answer(const std::string& path, int status, std::string body) {
    std::lock_guard<std::mutex> lock(mu_);
    answers_[path] = {status, std::move(body)};
  }

  std::vector<SeenRequest> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy, so the caller can walk it without the lock while the handler keeps adding.
    return seen_;
  }

  std::vector<std::string> paths() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : seen_) out.push_back(r.path);
    return out;
  }

  void forget_requests() {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.clear();
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<SeenRequest> seen_;
  // Optional because the URL is known only once the port is bound.
  std::optional<ScopedEnv> env_;
};

// The "[copilot_stats] " lines that `call` printed to standard output.
template <typename F>
std::vector<std::string> console_lines(F&& call) {
  ::testing::internal::CaptureStdout();
  call();
  std::istringstream in(::testing::internal::GetCapturedStdout());
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("[copilot_stats] ", 0) == 0) out.push_back(line);
  }
  return out;
}

}  // namespace tolvo::testing
