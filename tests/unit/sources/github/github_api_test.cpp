/*
 * Tests the shared GitHub request helpers: the headers, timeout and base address of a request, the
 * masking of the token in replies, and the building of URL paths. One test swaps in a recording
 * client to see the request before libcurl handles it; others go through a local server to see
 * what arrives; the rest call pure functions. The base address comes from TOLVO_GITHUB_API_URL, so
 * tests that depend on it set or clear the variable first.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "github_server.h"
#include "sources/github/github_api.h"

namespace tolvo {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Keeps the request as the helper handed it to the client, before libcurl adds its own lines.
class RecordingClient : public HttpClient {
 public:
  HttpResponse send(const HttpRequest& request) override {
    seen.push_back(request);
    return HttpResponse{200, {}, "{}"};
  }
  std::vector<HttpRequest> seen;
};

TEST(GitHubApi, ExactlyThreeHeadersFifteenSecondsAndTheConfiguredBase) {
  // The trailing slash is deliberate: joined with "/user" it must not produce a double slash.
  // Nothing is contacted at this address, as the recording client answers.
  testing::ScopedEnv env("TOLVO_GITHUB_API_URL", "http://127.0.0.1:9/");
  RecordingClient client;
  set_http_client_for_testing(&client);
  github_api::get("tok", "/user", {{"a", "b"}}, "2026-03-10");
  // The client is a local object, so the pointer to it is withdrawn before the assertions, one of
  // which can leave the test early.
  set_http_client_for_testing(nullptr);

  ASSERT_EQ(client.seen.size(), 1u);
  const HttpRequest& r = client.seen[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.url, "http://127.0.0.1:9/user");
  EXPECT_THAT(r.headers, ElementsAre(Pair("Authorization", "Bearer tok"),
                                     Pair("Accept", "application/vnd.github+json"),
                                     Pair("X-GitHub-Api-Version", "2026-03-10")));
  EXPECT_THAT(r.query, ElementsAre(Pair("a", "b")));
  EXPECT_EQ(r.timeout, 15.0);
}

TEST(GitHubApi, DefaultBaseIsThePublicHost) {
  // An empty optional removes the variable, so a value set in the developer's shell cannot change
  // the result.
  testing::ScopedEnv env("TOLVO_GITHUB_API_URL", std::nullopt);
  EXPECT_EQ(github_api_url(), "https://api.github.com");
}

TEST(GitHubApi, HeadersArriveOnTheWire) {
  testing::GitHubServer server;
  auto response = github_api::get("tok", "/user", {}, "2022-11-28");
  // No route is set, so the reply is 404; the request is recorded all the same.
  EXPECT_EQ(response.status, 404);
  auto req = server.requests().at(0);
  EXPECT_EQ(req.header("Authorization"), "Bearer tok");
  EXPECT_EQ(req.header("Accept"), "application/vnd.github+json");
  EXPECT_EQ(req.header("X-GitHub-Api-Version"), "2022-11-28");
  // The service turns away requests that name no user agent.
  EXPECT_THAT(req.header("User-Agent").value_or(""), ::testing::StartsWith("tolvo-daemon/"));
}

TEST(GitHubApi, AnAnswerThatQuotesTheTokenNeverHandsItOn) {
  testing::GitHubServer server;
  server.route("/user", [](const testing::GitHubRequest& r) {
    const std::string quoted = r.header("Authorization").value_or("");
    // After 110 dots, "Bearer " takes 7 of the 120 characters, which leaves room for "ghp" if the
    // token is not masked before the cut. Masked, "Bearer ***" fills the last 10 exactly.
    return testing::GitHubReply{500, std::string(110, '.') + quoted + " and " + quoted};
  });
  auto response = github_api::get("ghp_quotedBack42", "/user", {}, "2022-11-28");
  EXPECT_EQ(response.body, std::string(110, '.') + "Bearer *** and Bearer ***");
  // Cut to 120 characters, the failure text would otherwise end in the token's first letters.
  EXPECT_EQ(github_api::status_failure(response),
            "http 500: " + std::string(110, '.') + "Bearer ***");
}

TEST(GitHubApi, RepositoryPathsCannotLeaveTheirRepository) {
  EXPECT_EQ(github_api::repo_path("octo/hello-world.js"), "/repos/octo/hello-world.js");
  EXPECT_EQ(github_api::repo_path("octo/a b?x#y"), "/repos/octo/a%20b%3Fx%23y");
  // A repository needs exactly an owner and a name, both non-empty and neither a dot segment;
  // anything else gives no path.
  for (const char* bad : {"octo", "/x", "octo/", "../user", "octo/..", "./x", "a/b/c", ""}) {
    EXPECT_EQ(github_api::repo_path(bad), std::nullopt) << bad;
  }
}

TEST(GitHubApi, PathSegmentsStayOneSegment) {
  EXPECT_EQ(github_api::path_segment("my-org_1.x~"), "my-org_1.x~");
  EXPECT_EQ(github_api::path_segment("a/b?c#d%"), "a%2Fb%3Fc%23d%25");
  // Dots normally stay as they are, but a segment that is only "." or ".." has a meaning in URL
  // paths and could be resolved away, so it is encoded. Three dots have no such meaning.
  EXPECT_EQ(github_api::path_segment(".."), "%2E%2E");
  EXPECT_EQ(github_api::path_segment("."), "%2E");
  EXPECT_EQ(github_api::path_segment("..."), "...");
}

TEST(GitHubApi, TokenHashHidesTheTokenAndTellsTokensApart) {
  auto h = github_api::token_hash("ghp_secret");
  EXPECT_EQ(h, github_api::token_hash("ghp_secret"));
  // The tokens differ only in the case of the last letter.
  EXPECT_NE(h, github_api::token_hash("ghp_secreT"));
  EXPECT_EQ(h.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace tolvo
