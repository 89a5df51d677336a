#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "core/events.h"
#include "http_server.h"
#include "platform/http.h"
#include "platform/stop_signals.h"
#include "platform/system_proxy.h"
#include "temp_env.h"

namespace tolvo {
namespace {

using testing::CannedResponse;
using ::testing::HasSubstr;
using testing::LoopbackHttpServer;
using ::testing::Not;
using testing::RawHttpCapture;
using testing::ScopedEnv;

HttpResponse send(HttpRequest request) {
  return http_client().send(request);
}

TEST(HttpClient, SendsMethodHeadersQueryAndBodyAndReadsTheAnswer) {
  LoopbackHttpServer server;
  server.reply("POST", "/v1/things",
               {201, {{"X-Rate-Thing", "0.25"}, {"x-other", " padded "}}, R"({"ok":true})"});

  HttpRequest req;
  req.method = "POST";
  req.url = server.url() + "/v1/things";
  req.headers = {{"Authorization", "Bearer abc"},
                 {"X-Custom", "one two"},
                 {"Content-Type", "application/json"}};
  req.query = {{"q", "is:open assignee:@me"}, {"a&b", "c=d/é"}};
  req.body = R"({"model":"m","n":1})";
  HttpResponse res = send(req);

  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, R"({"ok":true})");
  EXPECT_EQ(res.json()["ok"], true);
  // Response headers are found whatever the case of the name asked for, values trimmed.
  EXPECT_EQ(res.header("x-rate-thing"), "0.25");
  EXPECT_EQ(res.header("X-RATE-THING"), "0.25");
  EXPECT_EQ(res.header("X-Other"), "padded");
  EXPECT_EQ(res.header("x-missing"), std::nullopt);

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, req.body);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer abc");
  EXPECT_EQ(seen[0].header("X-Custom"), "one two");
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
  // Every query part is percent-encoded, so reserved characters arrive as data.
  EXPECT_EQ(seen[0].target, "/v1/things?q=is%3Aopen%20assignee%3A%40me&a%26b=c%3Dd%2F%C3%A9");
  EXPECT_THAT(seen[0].query, ::testing::UnorderedElementsAre(
                                 std::pair<std::string, std::string>{"q", "is:open assignee:@me"},
                                 std::pair<std::string, std::string>{"a&b", "c=d/é"}));
}

TEST(HttpClient, QueryJoinsAnExistingQueryAndGetSendsNoBody) {
  LoopbackHttpServer server;
  server.reply("GET", "/search", {200, {}, "[]"});
  HttpRequest req;
  req.url = server.url() + "/search?per_page=1";
  req.query = {{"page", "2"}};
  EXPECT_EQ(send(req).status, 200);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/search?per_page=1&page=2");
  EXPECT_EQ(seen[0].body, "");
}

TEST(HttpClient, AnEmptyHeaderValueIsSentAsAnEmptyHeader) {
  RawHttpCapture peer("HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n\r\n{}");
  HttpRequest req;
  req.method = "POST";
  req.url = peer.url() + "/v1/messages";
  req.headers = {{"x-api-key", ""}, {"anthropic-version", "2023-06-01"}};
  req.body = "{}";
  EXPECT_EQ(send(req).status, 401);
  const std::string raw = peer.request();
  EXPECT_THAT(raw, HasSubstr("\r\nx-api-key:\r\n"));
  EXPECT_THAT(raw, HasSubstr("\r\nanthropic-version: 2023-06-01\r\n"));
  EXPECT_THAT(raw, ::testing::EndsWith("\r\n\r\n{}"));
}

TEST(HttpClient, ErrorStatusesAreAnswersNotFailures) {
  LoopbackHttpServer server;
  for (int status : {204, 400, 401, 403, 404, 429, 500, 503}) {
    SCOPED_TRACE(status);
    const std::string body = status == 204 ? "" : "{\"message\":\"m\"}";
    server.reply("GET", "/s", {status, {{"X-Status", std::to_string(status)}}, body});
    HttpRequest req;
    req.url = server.url() + "/s";
    HttpResponse res = send(req);
    EXPECT_EQ(res.status, status);
    EXPECT_EQ(res.body, body);
    EXPECT_EQ(res.header("x-status"), std::to_string(status));
  }
}

TEST(HttpClient, RedirectsAreReturnedNotFollowed) {
  LoopbackHttpServer server;
  server.reply("GET", "/old", {302, {{"Location", server.url() + "/new"}}, ""});
  server.reply("GET", "/new", {200, {}, "moved here"});
  HttpRequest req;
  req.url = server.url() + "/old";
  HttpResponse res = send(req);
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.header("location"), server.url() + "/new");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(HttpClient, TransportFailuresThrowHttpErrorWithLibcurlsText) {
  std::string dead_url;
  {
    LoopbackHttpServer gone;
    dead_url = gone.url();
  }
  HttpRequest refused;
  refused.url = dead_url + "/x";
  try {
    send(refused);
    FAIL() << "no HttpError";
  } catch (const HttpError& e) {
    EXPECT_THAT(e.what(), HasSubstr("onnect"));  // "Couldn't connect to server" and the like
  }

  LoopbackHttpServer slow;
  CannedResponse held{200, {}, "late"};
  held.hold = true;
  slow.reply("GET", "/slow", held);
  HttpRequest req;
  req.url = slow.url() + "/slow";
  req.timeout = 0.3;
  try {
    send(req);
    FAIL() << "no HttpError";
  } catch (const HttpError& e) {
    EXPECT_THAT(e.what(), HasSubstr("timed out"));
  }
  slow.release_held();
}

// A peer that streams a body for as long as the client reads, and counts what it sent.
class StreamingServer {
 public:
  // `length`: the body length the response declares; none means chunked without end.
  explicit StreamingServer(std::optional<std::size_t> length) {
    server_.Get("/body", [this, length](const httplib::Request&, httplib::Response& res) {
      auto provide = [this](std::size_t, httplib::DataSink& sink) {
        static const std::string block(64 * 1024, ' ');
        sent_ += block.size();
        return sink.write(block.data(), block.size());  // false once the client has gone
      };
      if (length) {
        res.set_content_provider(*length, "application/json",
                                 [provide](std::size_t offset, std::size_t, httplib::DataSink& s) {
                                   return provide(offset, s);
                                 });
      } else {
        res.set_chunked_content_provider("application/json", provide);
      }
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StreamingServer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/body"; }
  std::size_t sent() const { return sent_; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<std::size_t> sent_{0};
};

// A body without end, or one that declares a size far beyond any answer, fails its request at
// the cap; the client stops reading there instead of holding the whole body.
TEST(HttpClient, ABodyOverTheCapFailsTheRequestAndIsNotReadOn) {
  const std::optional<std::size_t> lengths[] = {std::nullopt, std::size_t{1} << 30};
  for (const auto& length : lengths) {
    SCOPED_TRACE(length ? "declared 1 GiB" : "chunked without end");
    StreamingServer server(length);
    HttpRequest req;
    req.url = server.url();
    req.timeout = 120;
    try {
      send(req);
      ADD_FAILURE() << "no HttpError";
    } catch (const HttpError& e) {
      EXPECT_STREQ(e.what(), "response body larger than 4096 KiB — not read on");
    }
    // What the server got out is the cap plus what the socket buffers held, not the body.
    EXPECT_LT(server.sent(), HTTP_BODY_CAP + (64u << 20));
  }
}

TEST(HttpClient, HeadersOverTheCapFailTheRequest) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  const std::string pad(1000, 'p');
  while (head.size() <= HTTP_HEADERS_CAP) head += "X-Pad: " + pad + "\r\n";
  RawHttpCapture peer(head + "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
  HttpRequest req;
  req.url = peer.url() + "/x";
  try {
    send(req);
    FAIL() << "no HttpError";
  } catch (const HttpError& e) {
    EXPECT_STREQ(e.what(), "response headers larger than 256 KiB — not read on");
  }
}

// Compressed answers are neither asked for nor unpacked: a body arrives as it was sent, so a
// small compressed body can never unpack past the cap.
TEST(HttpClient, AsksForNoContentEncodingAndUnpacksNone) {
  LoopbackHttpServer server;
  const std::string raw = "\x1f\x8b not really gzip";
  server.reply("GET", "/packed", {200, {{"Content-Encoding", "gzip"}}, raw});
  HttpRequest req;
  req.url = server.url() + "/packed";
  HttpResponse res = send(req);
  EXPECT_EQ(res.body, raw);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Accept-Encoding"), std::nullopt);
}

// Watches `stop` for the test's duration.
struct WatchedStop {
  explicit WatchedStop(const Event& stop) { watch_stop_event(&stop); }
  ~WatchedStop() { watch_stop_event(nullptr); }
};

// A stop ends a request that the server never answers, instead of its time-out (far longer than
// the test may run), and a request asked for after the stop is never made.
TEST(HttpClient, AStopAbandonsTheRequestInFlight) {
  LoopbackHttpServer server;
  CannedResponse silent{200, {}, "never"};
  silent.hold = true;
  server.reply("GET", "/silent", silent);
  Event stop;
  WatchedStop watched(stop);
  std::thread stopper([&] {
    for (int i = 0; i < 3000 && server.request_count() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.set();  // while the request waits for its answer
  });
  HttpRequest req;
  req.url = server.url() + "/silent";
  req.timeout = 3600;
  try {
    send(req);
    ADD_FAILURE() << "the request returned";
  } catch (const HttpAborted& e) {
    EXPECT_STREQ(e.what(), "request abandoned: stopping");
  } catch (const HttpError& e) {
    ADD_FAILURE() << "not abandoned: " << e.what();
  }
  stopper.join();
  EXPECT_EQ(server.request_count(), 1u);

  EXPECT_THROW(send(req), HttpAborted);
  EXPECT_EQ(server.request_count(), 1u);
  server.release_held();
}

TEST(HttpClient, AHeaderWithALineBreakIsRefusedWithoutQuotingIt) {
  LoopbackHttpServer server;
  server.reply("POST", "/v1/messages", {200, {}, "{}"});
  for (const std::string& value : {std::string("sk-ant-oat01-SECRET\r\nX-Injected: 1"),
                                   std::string("SECRET\nx"), std::string("SECRET\0x", 8)}) {
    HttpRequest req;
    req.method = "POST";
    req.url = server.url() + "/v1/messages";
    req.headers = {{"Authorization", "Bearer " + value}};
    try {
      send(req);
      FAIL() << "no HttpError";
    } catch (const HttpError& e) {
      EXPECT_THAT(e.what(), Not(HasSubstr("SECRET")));
      EXPECT_THAT(e.what(), HasSubstr("Authorization"));
    }
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClient, BaseUrlsComeFromTheEnvironmentWithoutATrailingSlash) {
  {
    ScopedEnv api("TOLVO_API_URL", std::nullopt);
    ScopedEnv console("TOLVO_CONSOLE_URL", "");
    ScopedEnv gh("TOLVO_GITHUB_API_URL", std::nullopt);
    EXPECT_EQ(api_base_url(), "https://api.anthropic.com");
    EXPECT_EQ(console_base_url(), "https://platform.claude.com");
    EXPECT_EQ(github_api_url(), "https://api.github.com");
  }
  ScopedEnv api("TOLVO_API_URL", "http://127.0.0.1:8080//");
  EXPECT_EQ(api_base_url(), "http://127.0.0.1:8080");
}

// The usual proxy variables, which libcurl follows itself: a plain request is sent to the proxy
// by its full URL, an HTTPS one asks it for a tunnel, and a host on NO_PROXY goes direct. The
// proxy is a loopback peer that records what it is asked; the host behind it does not exist.
TEST(HttpClient, RequestsGoThroughTheProxyOfTheEnvironmentUnlessNoProxyNamesTheHost) {
  std::vector<std::unique_ptr<ScopedEnv>> cleared;
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY"})
    cleared.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
  const std::string far_host = "tolvo-proxy-check.invalid";
  {
    RawHttpCapture proxy(
        "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nproxied");
    ScopedEnv via("http_proxy", proxy.url());
    HttpRequest req;
    req.url = "http://" + far_host + "/v1/usage";
    const HttpResponse r = send(req);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "proxied");
    EXPECT_THAT(proxy.request(),
                ::testing::StartsWith("GET http://" + far_host + "/v1/usage HTTP/1.1\r\n"));
  }
  {
    RawHttpCapture proxy(
        "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    ScopedEnv via("HTTPS_PROXY", proxy.url());
    HttpRequest req;
    req.url = "https://" + far_host + "/user";
    EXPECT_THROW(send(req), HttpError);  // the proxy refused the tunnel
    EXPECT_THAT(proxy.request(),
                ::testing::StartsWith("CONNECT " + far_host + ":443 HTTP/1.1\r\n"));
  }
  {
    LoopbackHttpServer server;
    server.reply("GET", "/direct", CannedResponse{200, {}, "{}"});
    RawHttpCapture proxy;  // never asked
    ScopedEnv via("http_proxy", proxy.url());
    ScopedEnv except("NO_PROXY", "example.invalid,127.0.0.1");
    HttpRequest req;
    req.url = server.url() + "/direct";
    EXPECT_EQ(send(req).status, 200);
    EXPECT_EQ(server.request_count(), 1u);
  }
}

// The per-user proxy settings of Windows, read there through WinHTTP: which proxy a URL takes.
TEST(SystemProxy, TheSchemesProxyOrTheCommonOneUnlessTheHostIsBypassed) {
  struct Case {
    const char *url, *proxies, *bypass;
    std::optional<std::string> proxy;
  } cases[] = {
      {"https://api.github.com/user", "proxy.corp:8080", "", "http://proxy.corp:8080"},
      {"http://api.github.com/", "proxy.corp:8080", "", "http://proxy.corp:8080"},
      {"https://api.github.com/", "http=p1:80;https=p2:8443", "", "http://p2:8443"},
      {"http://api.github.com/", "http=p1:80;https=p2:8443", "", "http://p1:80"},
      {"https://api.github.com/", "http=p1:80", "", std::nullopt},
      {"https://api.github.com/", "HTTPS=p2:8443 socks=s:1080", "", "http://p2:8443"},
      {"https://api.github.com/", "socks=s:1080", "", "socks4://s:1080"},
      {"https://api.github.com/", "https://secure.corp:443", "", "https://secure.corp:443"},
      {"https://api.github.com/", "", "", std::nullopt},
      {"https://api.github.com/", "p:1", "*.github.com", std::nullopt},
      {"https://API.GitHub.com/", "p:1", "*.github.com", std::nullopt},
      {"https://github.com/", "p:1", "*.github.com", "http://p:1"},
      {"https://github.com/", "p:1", "*.corp; github.com", std::nullopt},
      {"http://10.1.2.3:8080/x", "p:1", "10.*", std::nullopt},
      {"http://10.1.2.3:8080/x", "p:1", "10.1.2.3:9090", "http://p:1"},
      {"http://10.1.2.3:8080/x", "p:1", "10.1.2.3:8080", std::nullopt},
      {"http://buildbox/x", "p:1", "<local>", std::nullopt},
      {"http://buildbox.corp/x", "p:1", "<local>", "http://p:1"},
      {"http://user:pw@intranet:81/", "p:1", "intranet", std::nullopt},
      {"http://[::1]:8080/", "p:1", "<local>", "http://p:1"},
      {"https://api.github.com/", "p:1", "http://api.github.com", "http://p:1"},
      {"https://api.github.com/", "p:1", "https://api.github.com", std::nullopt},
      {"not a url", "p:1", "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(proxy_for_url(c.url, c.proxies, c.bypass), c.proxy)
        << c.url << " | " << c.proxies << " | " << c.bypass;
}

}  // namespace
}  // namespace tolvo
