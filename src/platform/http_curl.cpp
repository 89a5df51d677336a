#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "core/json_input.h"
#include "platform/http.h"
#include "platform/http_system.h"
#include "platform/stop_signals.h"

namespace tolvo {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// What a response brings, each part bounded by its cap. A callback that takes less than it was
// given makes libcurl end the transfer with a write error, which send() reports as the cap.
struct Reception {
  HttpResponse* response;
  std::size_t header_bytes = 0;
  enum class Cap { None, Body, Headers } over_cap = Cap::None;  // the cap that ended it
};

size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
  auto* r = static_cast<Reception*>(user);
  const size_t n = size * nmemb;
  if (n > HTTP_BODY_CAP - r->response->body.size()) {
    r->over_cap = Reception::Cap::Body;
    return 0;
  }
  r->response->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t nmemb, void* user) {
  auto* r = static_cast<Reception*>(user);
  const size_t n = size * nmemb;
  // Counted over every response of the exchange (interim ones included), so endless interim
  // responses are bounded as well.
  r->header_bytes += n;
  if (r->header_bytes > HTTP_HEADERS_CAP) {
    r->over_cap = Reception::Cap::Headers;
    return 0;
  }
  HeaderList& headers = r->response->headers;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    headers.clear();  // a new response (after 100-continue and the like) starts afresh
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return n;
}

// Called by libcurl at least once a second while a request runs, answered or not.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return stop_requested() ? 1 : 0;  // non-zero abandons the transfer
}

const char* const ABANDONED = "request abandoned: stopping";

std::string escape(CURL* h, const std::string& text) {
  std::unique_ptr<char, decltype(&curl_free)> e(
      curl_easy_escape(h, text.c_str(), static_cast<int>(text.size())), curl_free);
  if (!e) throw HttpError("cannot encode a query parameter");
  return e.get();
}

bool has_line_break(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// One request header line for libcurl. A line break inside a name or value would let outside
// text (a token read from a file) add headers of its own, so such a header is refused; the
// value is never quoted, since it may be a secret. libcurl reads "Name:" with nothing after the
// colon as "drop this header", so an empty value takes libcurl's "Name;" form.
std::string header_line(const std::string& name, const std::string& value) {
  if (name.empty() || has_line_break(name) || name.find_first_of(":; \t") != std::string::npos)
    throw HttpError("invalid request header name");
  if (has_line_break(value)) throw HttpError("request header " + name + " holds a line break");
  if (trim(value).empty()) return name + ";";
  return name + ": " + value;
}

class CurlClient final : public HttpClient {
 public:
  CurlClient() { curl_global_init(CURL_GLOBAL_DEFAULT); }

  HttpResponse send(const HttpRequest& request) override {
    if (stop_requested()) throw HttpAborted(ABANDONED);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) throw HttpError("cannot create an HTTP handle");
    CURL* h = curl.get();

    std::string url = request.url;
    char sep = url.find('?') == std::string::npos ? '?' : '&';
    for (const auto& [k, v] : request.query) {
      url += sep;
      url += escape(h, k);
      url += '=';
      url += escape(h, v);
      sep = '&';
    }

    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                        curl_slist_free_all);
    auto add_header = [&](const std::string& line) {
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (!grown) throw HttpError("cannot build the request headers");
      (void)headers.release();  // the list grew in place; `grown` is its head
      headers.reset(grown);
    };
    for (const auto& [k, v] : request.headers) add_header(header_line(k, v));
    // libcurl adds "Expect: 100-continue" to larger POSTs; the services don't need it.
    add_header("Expect:");

    // libcurl reads a time-out of 0 as "none at all": a tiny one must still end the request.
    const double timeout_s = std::clamp(request.timeout, 0.001, 86400.0);
    const long timeout_ms = std::max(1L, static_cast<long>(timeout_s * 1000));

    HttpResponse response;
    Reception reception{&response};
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reception);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reception);
    // No compressed answers are asked for, and none are unpacked: a small compressed body could
    // unpack to gigabytes. Bodies arrive as sent, within the cap.
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    // libcurl sends no User-Agent of its own, and the GitHub API refuses requests without one
    // (403); a caller's own header still wins.
    curl_easy_setopt(h, CURLOPT_USERAGENT, "tolvo-daemon/" TOLVO_VERSION);
    const SystemHttpOptions system = system_http_options(url);
    if (system.ssl_options != 0) {
      curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, system.ssl_options);
      curl_easy_setopt(h, CURLOPT_PROXY_SSL_OPTIONS, system.ssl_options);
    }
    if (system.proxy) curl_easy_setopt(h, CURLOPT_PROXY, system.proxy->c_str());
    if (request.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      if (rc == CURLE_ABORTED_BY_CALLBACK) throw HttpAborted(ABANDONED);
      if (reception.over_cap == Reception::Cap::Body)
        throw HttpError("response body larger than " + std::to_string(HTTP_BODY_CAP >> 10) +
                        " KiB — not read on");
      if (reception.over_cap == Reception::Cap::Headers)
        throw HttpError("response headers larger than " + std::to_string(HTTP_HEADERS_CAP >> 10) +
                        " KiB — not read on");
      std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
      throw HttpError(text);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
  }
};

std::atomic<HttpClient*> g_test_client{nullptr};

std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  std::string s = (v && *v) ? v : fallback;
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

Json HttpResponse::json() const {
  return parse_json(body);
}

HttpClient& http_client() {
  if (HttpClient* c = g_test_client.load()) return *c;
  static CurlClient client;
  return client;
}

void set_http_client_for_testing(HttpClient* client) {
  g_test_client.store(client);
}

std::string api_base_url() {
  return env_or("TOLVO_API_URL", "https://api.anthropic.com");
}
std::string console_base_url() {
  return env_or("TOLVO_CONSOLE_URL", "https://platform.claude.com");
}
std::string github_api_url() {
  return env_or("TOLVO_GITHUB_API_URL", "https://api.github.com");
}

}  // namespace tolvo
