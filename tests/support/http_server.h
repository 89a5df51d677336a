#pragma once

// A real HTTP server on 127.0.0.1 (ephemeral port) that plays a remote service in tests: it
// answers with canned responses per method and path and records every request it receives.
// Tests point the daemon at it through TOLVO_API_URL, TOLVO_CONSOLE_URL or TOLVO_GITHUB_API_URL.

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolvo::testing {

struct ReceivedRequest {
  std::string method;
  std::string path;    // without the query
  std::string target;  // path and query exactly as sent on the request line
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::vector<std::pair<std::string, std::string>> query;    // decoded
  std::string body;

  // A request header looked up without regard to case; absent when not sent.
  std::optional<std::string> header(const std::string& name) const;
};

struct CannedResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type = "application/json";
  // Keep the client waiting until release_held() (or the server's end): for time-out tests.
  bool hold = false;
};

class LoopbackHttpServer {
 public:
  using Handler = std::function<CannedResponse(const ReceivedRequest&)>;

  LoopbackHttpServer();
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  // "http://127.0.0.1:{port}", no trailing slash.
  std::string url() const;
  int port() const { return port_; }

  // Answers `method` on `path` with `handler` (replacing an earlier one); unknown routes get 404.
  void on(const std::string& method, const std::string& path, Handler handler);
  // Answers every request to `method` on `path` with the same response.
  void reply(const std::string& method, const std::string& path, CannedResponse response);
  // Answers with the given responses in turn; the last one repeats.
  void reply_sequence(const std::string& method, const std::string& path,
                      std::vector<CannedResponse> responses);

  std::vector<ReceivedRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();

  // Lets every held response go (they are answered with their status and body).
  void release_held();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// A bare TCP peer on 127.0.0.1 that takes one HTTP request, keeps its bytes exactly as they
// arrived (for what a parsing server would hide, such as a header with an empty value) and
// answers with a fixed response text.
class RawHttpCapture {
 public:
  explicit RawHttpCapture(std::string response =
                              "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n"
                              "Connection: close\r\n\r\n{}");
  ~RawHttpCapture();
  RawHttpCapture(const RawHttpCapture&) = delete;
  RawHttpCapture& operator=(const RawHttpCapture&) = delete;

  std::string url() const;
  // The request head and body as received (waits for the exchange to end).
  std::string request();

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::string response_;
  std::string received_;
  std::thread thread_;
};

}  // namespace tolvo::testing
