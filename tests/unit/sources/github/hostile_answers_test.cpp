// Answers written to hurt: nesting that would exhaust a thread's stack, a token spelt with JSON
// escapes, terminal control sequences and huge texts. Each of the three GitHub sources must turn
// them into a short failure text that holds no token and no control character.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "github_server.h"
#include "sources/github/ci_stats.h"
#include "sources/github/copilot_stats.h"
#include "sources/github/github_stats.h"

namespace tolvo {
namespace {

using testing::GitHubReply;
using testing::GitHubServer;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string TOKEN = "ghp_R3alLookingT0kenForTests";

std::string deep(std::size_t depth) {
  return std::string(depth, '[') + "1" + std::string(depth, ']');
}

// A source: the path its first request asks for, and a call that fetches and gives back the
// failure text it reports (nothing when it reported none).
struct Source {
  const char* name;
  const char* path;
  std::function<std::optional<std::string>()> fetch;
};

template <typename Error, typename Fetch>
std::optional<std::string> failure_of(Fetch fetch) {
  try {
    fetch();
  } catch (const Error& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

const Source SOURCES[] = {
    {"GitHub", "/search/issues",
     [] { return failure_of<github_stats::GitHubError>([] { github_stats::fetch(TOKEN); }); }},
    {"CI", "/user/repos",
     [] { return failure_of<ci_stats::CIError>([] { ci_stats::fetch(TOKEN, 5); }); }},
    {"Copilot", "/orgs/acme/members/me/copilot",
     [] {
       return failure_of<copilot_stats::CopilotError>(
           [] { copilot_stats::fetch(TOKEN, "acme", std::string("me")); });
     }},
};

bool has_control_character(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return true;
  return text.find("\xc2\x9b") != std::string::npos;
}

TEST(HostileAnswers, ForbiddenTextsAreShortTokenFreeAndPrintable) {
  // \u0067 is "g": the text reads as the token once decoded.
  const std::string escaped_token = "\\u0067" + TOKEN.substr(1);
  struct Case {
    const char* name;
    std::string body;
    std::string failure;
  } cases[] = {
      {"token spelt with escapes", R"({"message":"token )" + escaped_token + R"( is forbidden"})",
       "forbidden (403): token *** is forbidden"},
      {"token half escaped", R"({"message":"gh\u0070_)" + TOKEN.substr(4) + R"("})",
       "forbidden (403): ***"},
      {"terminal sequences",
       R"({"message":"\u001b]0;owned\u0007\u001b[2Jgone\u0000\r\nnext\u009b"})",
       "forbidden (403): \\x1b]0;owned\\x07\\x1b[2Jgone\\x00\\x0d\\x0anext\\x9b"},
      // Large, yet within what a response body may hold.
      {"huge message", R"({"message":")" + std::string(3'000'000, 'm') + R"("})",
       "forbidden (403): " + std::string(120, 'm') + "…"},
      {"message that is no text", R"({"message":{"a":")" + std::string(1000, 'v') + R"("}})",
       "forbidden (403): {\"a\":\"" + std::string(114, 'v') + "…"},
  };
  for (const Source& source : SOURCES) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(source.name) + ": " + c.name);
      GitHubServer server;
      server.route(source.path, GitHubReply{403, c.body});
      const auto failure = source.fetch();
      ASSERT_TRUE(failure.has_value());
      EXPECT_EQ(*failure, c.failure);
      EXPECT_THAT(*failure, Not(HasSubstr(TOKEN.substr(4))));
      EXPECT_FALSE(has_control_character(*failure));
    }
  }
}

TEST(HostileAnswers, OtherErrorBodiesAreQuotedPrintable) {
  for (const Source& source : SOURCES) {
    SCOPED_TRACE(source.name);
    GitHubServer server;
    server.route(source.path,
                 GitHubReply{500, "\x1b[31mdown\x1b[0m\n" + std::string(3'000'000, 'x')});
    const auto failure = source.fetch();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(*failure, "http 500: \\x1b[31mdown\\x1b[0m\\x0a" + std::string(106, 'x'));
  }
  // Bytes that are no UTF-8 count as no character in the 120-character cut; each shows as one
  // U+FFFD, and the quote still stops at 120.
  std::string replaced;
  for (int i = 0; i < 120; ++i) replaced += "\xef\xbf\xbd";
  for (const Source& source : SOURCES) {
    SCOPED_TRACE(source.name);
    GitHubServer server;
    server.route(source.path, GitHubReply{502, std::string(300'000, '\x87')});
    EXPECT_EQ(source.fetch(), "http 502: " + replaced + "…");
  }
}

TEST(HostileAnswers, NestingThatWouldExhaustTheStackIsAMalformedAnswer) {
  // Far deeper than even the main thread's stack holds once such a value is copied or written
  // out recursively, as the failure texts used to do.
  const std::string message = R"({"message":)" + deep(1'000'000) + "}";
  for (const Source& source : SOURCES) {
    SCOPED_TRACE(source.name);
    GitHubServer server;
    server.route(source.path, GitHubReply{403, message});
    EXPECT_THROW(source.fetch(), Json::parse_error);
  }
  GitHubServer server;
  server.route("/search/issues", GitHubReply{200, R"({"total_count":)" + deep(1'000'000) + "}"});
  EXPECT_THROW(github_stats::fetch(TOKEN), Json::parse_error);
}

}  // namespace
}  // namespace tolvo
