#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/stopped.h"

namespace tolvo {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The most a response may bring, far above what the services send (the usage probe reads only
// headers; the largest body, a page of search results, is some hundred kB). A response over
// either cap fails its request (HttpError), so a hostile or broken peer costs no more memory.
inline constexpr std::size_t HTTP_BODY_CAP = 4 * 1024 * 1024;
inline constexpr std::size_t HTTP_HEADERS_CAP = 256 * 1024;

struct HttpRequest {
  std::string method = "GET";
  std::string url;        // base URL and path, without the query
  HeaderList headers;     // sent in this order
  HeaderList query;       // appended as ?k=v&…, each part URL-encoded
  std::string body;       // sent as is for POST
  double timeout = 30.0;  // seconds, for the whole exchange
};

struct HttpResponse {
  long status = 0;
  HeaderList headers;  // of the final response, names as received
  std::string body;

  // The value of a response header, looked up without regard to case.
  std::optional<std::string> header(std::string_view name) const;
  // The body parsed as JSON (throws nlohmann's parse error when it is not JSON).
  Json json() const;
};

// A failure before a whole response arrived (connection, TLS, time-out, protocol, a response
// over a size cap).
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A request that a stop of the program cut short (or that was asked for after it).
class HttpAborted : public HttpError, public Stopped {
 public:
  using HttpError::HttpError;
};

// The seam every HTTPS caller goes through: one libcurl implementation, with certificate
// verification and no redirect following; tests talk to real loopback servers through it. A
// stop of the program (watch_stop_event) ends a request in flight within about a second.
class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual HttpResponse send(const HttpRequest& request) = 0;
};

// The process-wide client (libcurl unless a test put another in place).
HttpClient& http_client();
void set_http_client_for_testing(HttpClient* client);  // nullptr restores libcurl

// Base URLs of the services, from the environment with the public hosts as defaults; no
// trailing slash.
std::string api_base_url();      // TOLVO_API_URL, https://api.anthropic.com
std::string console_base_url();  // TOLVO_CONSOLE_URL, https://platform.claude.com
std::string github_api_url();    // TOLVO_GITHUB_API_URL, https://api.github.com

}  // namespace tolvo
