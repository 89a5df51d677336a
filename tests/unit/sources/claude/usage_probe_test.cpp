#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "http_server.h"
#include "platform_base/clock.h"
#include "record/usage_fields.h"
#include "sources/claude/usage.h"
#include "temp_env.h"

namespace tolvo {
namespace {

using testing::CannedResponse;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::LoopbackHttpServer;
using testing::ScopedEnv;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr long long NOW = 1'700'000'000;

const char* U5 = "anthropic-ratelimit-unified-5h-utilization";
const char* R5 = "anthropic-ratelimit-unified-5h-reset";
const char* ST5 = "anthropic-ratelimit-unified-5h-status";
const char* U7 = "anthropic-ratelimit-unified-7d-utilization";
const char* R7 = "anthropic-ratelimit-unified-7d-reset";

// The probe's result as the record carries it.
std::string wire(const RateLimits& limits) {
  return encode_record(usage_fields(limits));
}

std::string at(long long offset) {
  return std::to_string(NOW + offset);
}

class UsageProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fraction of a second past NOW: the probe works in whole seconds.
    set_clock_for_testing([this] { return clock_; });
    drain_log_queue(LOG_QUEUE_CAPACITY);
  }
  void TearDown() override { set_clock_for_testing({}); }
  void answer(int status, Headers headers) {
    server.reply("POST", "/v1/messages", {status, std::move(headers), R"({"type":"message"})"});
  }
  RateLimits poll(int status, Headers headers) {
    answer(status, std::move(headers));
    return poll_usage("sk-ant-oat01-token", last_good);
  }
  std::vector<std::string> logged() {
    std::vector<std::string> out;
    for (auto& l : drain_log_queue(LOG_QUEUE_CAPACITY)) out.push_back(l.substr(11));
    return out;
  }
  RateLimits good() {
    return poll(200, {{U5, "0.5"}, {R5, at(600)}, {U7, "0.25"}, {R7, at(6000)}, {ST5, "allowed"}});
  }

  double clock_ = NOW + 0.9;
  std::optional<RateLimits> last_good;  // the caller's last good result; none, as at start
  LoopbackHttpServer server;
  ScopedEnv api{"TOLVO_API_URL", server.url()};
};

TEST_F(UsageProbe, RequestCarriesTheTokenByItsKindAndTheMinimalBody) {
  answer(200, {{U5, "0.1"}});
  struct Case {
    std::string token;
    const char* header;
    std::string value;
    const char* absent;
  } cases[] = {
      {"sk-ant-oat01-abc", "Authorization", "Bearer sk-ant-oat01-abc", "x-api-key"},
      {"sk-ant-api03-key", "x-api-key", "sk-ant-api03-key", "Authorization"},
      {"sk-ant-oa", "x-api-key", "sk-ant-oa", "Authorization"},  // too short to be OAuth
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    server.clear_requests();
    poll_usage(c.token, last_good);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/v1/messages");
    EXPECT_EQ(seen[0].header(c.header), c.value);
    EXPECT_EQ(seen[0].header(c.absent), std::nullopt);
    EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
    EXPECT_EQ(seen[0].header("content-type"), "application/json");
    EXPECT_EQ(seen[0].body, R"({"model":"claude-haiku-4-5-20251001","max_tokens":1,)"
                            R"("messages":[{"role":"user","content":"h"}]})");
  }
}

TEST_F(UsageProbe, AnEmptyTokenGoesOutAsAnEmptyApiKeyAndIsRefused) {
  testing::RawHttpCapture peer("HTTP/1.1 401 Unauthorized\r\nContent-Length: 2\r\n\r\n{}");
  ScopedEnv to_peer("TOLVO_API_URL", peer.url());
  EXPECT_EQ(wire(poll_usage("", last_good)),
            R"({"s":0,"sr":0,"w":0,"wr":0,"st":"auth-error","ok":true})");
  const std::string raw = peer.request();
  EXPECT_THAT(raw, ::testing::StartsWith("POST /v1/messages HTTP/1.1\r\n"));
  EXPECT_THAT(raw, ::testing::HasSubstr("\r\nx-api-key:\r\n"));
  EXPECT_THAT(raw, ::testing::Not(::testing::HasSubstr("uthorization")));
  logged();
}

TEST_F(UsageProbe, UnifiedHeadersGiveTruncatedPercentagesAndWholeMinutes) {
  struct Case {
    Headers headers;
    const char* expected;
  } cases[] = {
      // 0.29 * 100 is 28.999999999999996 in double precision: cut, not rounded.
      {{{U5, "0.29"}, {R5, at(59)}, {U7, "0.57"}, {R7, at(61)}, {ST5, "allowed"}},
       R"({"s":28,"sr":0,"w":56,"wr":1,"st":"allowed","ok":true})"},
      // Not clamped; minutes count from the whole second, so 60 s ahead is one minute.
      {{{U5, "1.5"}, {R5, at(60)}, {U7, "2"}, {R7, at(-3600)}, {ST5, "rejected"}},
       R"({"s":150,"sr":1,"w":200,"wr":0,"st":"rejected","ok":true})"},
      // Only the session utilisation: the rest defaults, and the status reads "unknown".
      {{{U5, " 0.999 "}}, R"({"s":99,"sr":0,"w":0,"wr":0,"st":"unknown","ok":true})"},
      {{{"Anthropic-RateLimit-Unified-5h-Utilization", "0.5"},
        {"ANTHROPIC-RATELIMIT-UNIFIED-5H-RESET", at(7200)}},
       R"({"s":50,"sr":120,"w":0,"wr":0,"st":"unknown","ok":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(wire(poll(200, c.headers)), c.expected);
    EXPECT_THAT(logged(), IsEmpty());
  }
}

TEST_F(UsageProbe, HeadersOnAnErrorStatusAreReadAndCached) {
  RateLimits r = poll(429, {{U5, "1.0"}, {R5, at(1200)}, {ST5, "rejected"}});
  EXPECT_EQ(wire(r), R"({"s":100,"sr":20,"w":0,"wr":0,"st":"rejected","ok":true})");
  EXPECT_THAT(logged(), ElementsAre("API status 429 (headers still useful)"));
  // A later failure without figures shows these again.
  EXPECT_EQ(poll(503, {}), r);
}

TEST_F(UsageProbe, ClassicHeadersGiveTheLargerShareAndAnActiveStatus) {
  struct TzRestore {
    ~TzRestore() { tzset(); }
  } restore_after;  // runs after `tz` below has put the variable back
  ScopedEnv tz("TZ", "UTC");
  tzset();
  struct Case {
    Headers headers;
    const char* expected;
    const char* log;
  } cases[] = {
      {{{"anthropic-ratelimit-tokens-limit", "100"},
        {"anthropic-ratelimit-tokens-remaining", "71"},
        {"anthropic-ratelimit-requests-limit", "50"},
        {"anthropic-ratelimit-requests-remaining", "45"},
        {"anthropic-ratelimit-tokens-reset", "2023-11-14T22:14:50Z"}},  // NOW + 1.5 min
       R"({"s":28,"sr":1,"w":28,"wr":0,"st":"active","ok":true})",
       "Tokens: 71/100, Requests: 45/50"},
      // Without the request headers, 1 limit and 0 remaining make the request share 100 %.
      {{{"anthropic-ratelimit-tokens-limit", "1000"},
        {"anthropic-ratelimit-tokens-remaining", "1000"},
        {"anthropic-ratelimit-tokens-reset", "2023-11-15T00:13:20+01:00"}},  // NOW + 60 min
       R"({"s":100,"sr":60,"w":100,"wr":0,"st":"active","ok":true})",
       "Tokens: 1000/1000, Requests: 0/1"},
      // A zero limit divides by one; an unreadable reset leaves sr at 0; a naive time is local.
      {{{"anthropic-ratelimit-tokens-limit", "0"},
        {"anthropic-ratelimit-requests-limit", "10"},
        {"anthropic-ratelimit-requests-remaining", "10"},
        {"anthropic-ratelimit-tokens-reset", "soon"}},
       R"({"s":0,"sr":0,"w":0,"wr":0,"st":"active","ok":true})",
       "Tokens: 0/0, Requests: 10/10"},
      {{{"anthropic-ratelimit-tokens-limit", "10"},
        {"anthropic-ratelimit-requests-limit", "10"},
        {"anthropic-ratelimit-requests-remaining", "10"},
        {"anthropic-ratelimit-tokens-reset", "2023-11-14 23:13:20.5"}},  // NOW + 60 min, local
       R"({"s":100,"sr":60,"w":100,"wr":0,"st":"active","ok":true})",
       "Tokens: 0/10, Requests: 10/10"},
      // A reset in the past, and a calendar date that does not exist.
      {{{"anthropic-ratelimit-tokens-limit", "10"},
        {"anthropic-ratelimit-tokens-remaining", "9"},
        {"anthropic-ratelimit-requests-remaining", "1"},
        {"anthropic-ratelimit-tokens-reset", "2020-01-01T00:00:00Z"}},
       R"({"s":10,"sr":0,"w":10,"wr":0,"st":"active","ok":true})",
       "Tokens: 9/10, Requests: 1/1"},
      {{{"anthropic-ratelimit-tokens-limit", "10"},
        {"anthropic-ratelimit-tokens-remaining", "10"},
        {"anthropic-ratelimit-requests-remaining", "1"},
        {"anthropic-ratelimit-tokens-reset", "2023-02-30T00:00:00Z"}},
       R"({"s":0,"sr":0,"w":0,"wr":0,"st":"active","ok":true})",
       "Tokens: 10/10, Requests: 1/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(wire(poll(200, c.headers)), c.expected);
    EXPECT_THAT(logged(), ElementsAre(c.log));
  }
}

TEST_F(UsageProbe, RefusedWithoutHeadersGivesAuthErrorOrTheUnchangedCachedResult) {
  for (int status : {401, 403}) {
    SCOPED_TRACE(status);
    last_good.reset();
    RateLimits first = poll(status, {});
    EXPECT_EQ(wire(first), R"({"s":0,"sr":0,"w":0,"wr":0,"st":"auth-error","ok":true})");
    const std::string s = std::to_string(status);
    EXPECT_THAT(logged(), ElementsAre("API status " + s + " (headers still useful)",
                                      "Auth failed (HTTP " + s +
                                          ") — Claude Code OAuth token likely expired. Run "
                                          "`claude /login` to refresh it."));
  }
  RateLimits before = good();
  clock_ += 300;  // the cached countdowns are not advanced
  RateLimits again = poll(401, {});
  EXPECT_EQ(again, before);
  EXPECT_EQ(wire(again), R"({"s":50,"sr":10,"w":25,"wr":100,"st":"allowed","ok":true})");
}

TEST_F(UsageProbe, TroubleWithoutHeadersGivesUnavailableOrTheCachedResult) {
  for (int status : {429, 500, 502, 529}) {
    SCOPED_TRACE(status);
    EXPECT_EQ(wire(poll(status, {})),
              R"({"s":0,"sr":0,"w":0,"wr":0,"st":"unavailable","ok":true})");
    const std::string s = std::to_string(status);
    EXPECT_THAT(
        logged(),
        ElementsAre("API status " + s + " (headers still useful)",
                    "API status " + s + " with no rate-limit headers — reusing last good values"));
  }
  RateLimits before = good();
  EXPECT_EQ(poll(500, {}), before);
}

TEST_F(UsageProbe, IdleAnswersReportZeroAndLeaveTheCacheAlone) {
  RateLimits before = good();
  logged();
  EXPECT_EQ(wire(poll(200, {})), R"({"s":0,"sr":0,"w":0,"wr":0,"st":"idle","ok":true})");
  EXPECT_THAT(logged(),
              ElementsAre("No rate-limit headers in response — reporting 0% (no active session)"));
  EXPECT_EQ(wire(poll(404, {})), R"({"s":0,"sr":0,"w":0,"wr":0,"st":"idle","ok":true})");
  EXPECT_THAT(logged(),
              ElementsAre("API status 404 (headers still useful)",
                          "No rate-limit headers in response — reporting 0% (no active session)"));
  EXPECT_EQ(poll(500, {}), before);
}

TEST_F(UsageProbe, CachedResultIsHandedOutAsCopies) {
  RateLimits mine = good();
  mine.session_percent = 1;
  RateLimits served = poll(401, {});
  served.status = "changed";
  RateLimits again = poll(401, {});
  EXPECT_EQ(wire(again), R"({"s":50,"sr":10,"w":25,"wr":100,"st":"allowed","ok":true})");
}

TEST_F(UsageProbe, TransportFailureIsAnApiErrorAndTouchesNothing) {
  RateLimits before = good();
  logged();
  std::optional<LoopbackHttpServer> gone;
  gone.emplace();
  const std::string dead = gone->url();
  gone.reset();
  {
    ScopedEnv to_dead("TOLVO_API_URL", dead);
    try {
      poll_usage("sk-ant-oat01-token", last_good);
      FAIL() << "no error";
    } catch (const ApiError& e) {
      const HttpError& as_http = e;  // the links classify it as an API error
      EXPECT_THAT(as_http.what(), ::testing::StartsWith("HTTP request failed: "));
      EXPECT_GT(std::string(e.what()).size(), std::string("HTTP request failed: ").size());
    }
  }
  EXPECT_THAT(logged(), IsEmpty());
  EXPECT_EQ(poll(500, {}), before);
}

TEST_F(UsageProbe, HeaderThatIsNoNumberFailsWithTheConversionError) {
  RateLimits before = good();
  const Headers cases[] = {
      {{U5, "abc"}},
      {{U5, ""}},
      {{U5, "nan"}},
      {{U5, "0.5"}, {R5, "1700000000.5"}},
      {{U5, "0.5"}, {U7, "high"}},
      {{"anthropic-ratelimit-tokens-limit", "1e3"}},
      {{"anthropic-ratelimit-tokens-limit", "100"},
       {"anthropic-ratelimit-requests-remaining", "x"}},
      {{"anthropic-ratelimit-tokens-limit", "99999999999999999999"}},
  };
  for (const auto& headers : cases) {
    SCOPED_TRACE(headers.back().first + "=" + headers.back().second);
    answer(200, headers);
    EXPECT_THROW(poll_usage("k", last_good), std::invalid_argument);
  }
  EXPECT_EQ(poll(500, {}), before);
}

// The window shows a copy of old figures as stale: the probe says when it handed one out.
TEST_F(UsageProbe, EveryResultSaysWhetherItIsACopyOfTheLastGoodOne) {
  struct Case {
    const char* name;
    bool cached_before;
    int status;
    Headers headers;
    UsageFigures figures;
  };
  const std::vector<Case> cases = {
      {"figures", true, 200, {{U5, "0.3"}}, UsageFigures::LIVE},
      {"figures with a 429", true, 429, {{U5, "0.3"}}, UsageFigures::LIVE},
      {"refused after a good poll", true, 401, {}, UsageFigures::COPY_AFTER_REFUSAL},
      {"forbidden after a good poll", true, 403, {}, UsageFigures::COPY_AFTER_REFUSAL},
      {"trouble after a good poll", true, 503, {}, UsageFigures::COPY_AFTER_TROUBLE},
      {"rate-limited after a good poll", true, 429, {}, UsageFigures::COPY_AFTER_TROUBLE},
      {"refused with nothing cached", false, 401, {}, UsageFigures::LIVE},
      {"trouble with nothing cached", false, 500, {}, UsageFigures::LIVE},
      {"idle after a good poll", true, 200, {}, UsageFigures::LIVE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    last_good.reset();
    if (c.cached_before) good();
    answer(c.status, c.headers);
    UsageFigures figures = UsageFigures::COPY_AFTER_TROUBLE;  // overwritten every time
    if (c.figures == UsageFigures::COPY_AFTER_TROUBLE) figures = UsageFigures::LIVE;
    poll_usage("sk-ant-oat01-token", last_good, &figures);
    EXPECT_EQ(figures, c.figures);
  }
}

}  // namespace
}  // namespace tolvo
