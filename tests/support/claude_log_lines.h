#pragma once

// Lines of a Claude Code session log for tests that need logs written "now" (end-to-end runs
// whose daemon reads the real clock).

#include <ctime>
#include <string>

namespace tolvo::testing {

inline std::string iso_now_utc() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return buf;
}

// One assistant response of a Sonnet model in /home/me/proj, stamped now, with its line feed.
inline std::string assistant_line(const std::string& session, double cost, int input, int output) {
  return R"({"type":"assistant","timestamp":")" + iso_now_utc() + R"(","sessionId":")" + session +
         R"(","cwd":"/home/me/proj","costUSD":)" + std::to_string(cost) +
         R"(,"message":{"model":"claude-sonnet-4-5","usage":{"input_tokens":)" +
         std::to_string(input) + R"(,"output_tokens":)" + std::to_string(output) + "}}}\n";
}

}  // namespace tolvo::testing
