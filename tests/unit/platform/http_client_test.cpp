#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http_server.h"
#include "platform/http.h"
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

}  // namespace
}  // namespace tolvo
