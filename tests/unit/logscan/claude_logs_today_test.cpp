// Record assembly's hook: the Today keys from the logs in the user's home folder at the
// daemon's clock, read on from where the previous poll stopped.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdlib>

#include "core/excerpt.h"
#include "core/log.h"

#include "claude_logs_support.h"
#include "logscan/claude_logs.h"
#include "platform_base/clock.h"
#include "record/record_internal.h"
#include "sources/claude/remote_claude_logs.h"

namespace tolvo {
namespace {

using detail::today_from_logs;

using namespace testing_logs;

// The variable that names the user's home folder on this system.
#ifdef _WIN32
constexpr const char* HOME_VAR = "USERPROFILE";
#else
constexpr const char* HOME_VAR = "HOME";
#endif

class TodayFields : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.emplace(HOME_VAR, tmp_.path().string());
    set_clock_for_testing([this] { return now_; });
  }
  void TearDown() override {
    set_clock_for_testing({});
    home_.reset();
  }

  fs::path log(const std::string& rel) { return tmp_.path() / ".claude" / "projects" / rel; }

  void append(const std::string& rel, const std::string& line) {
    write_file(log(rel), line + "\n", std::ios::app);
    set_mtime(log(rel), now_ - 1);
  }

  Zone zone_{"UTC0"};
  TempDir tmp_;
  std::optional<testing::ScopedEnv> home_;
  double now_ = 1750000000.0;  // 2025-06-15T15:06:40Z
  const Json cfg_ = Json::parse(R"({"remote_claude_hosts": []})");
  LogScanner scanner_;  // keeps what it read between polls, as the assembler's does
  remote_claude_logs::TotalsCache remote_;
};

TEST_F(TodayFields, ComputesTheKeysFromTheHomeFolderAndFollowsNewLines) {
  const Record empty = today_from_logs(scanner_, remote_, settings_from_record(cfg_));
  EXPECT_EQ(encode_record(empty),
            R"({"c":0.0,"cw":0.0,"mo":0,"ms":0,"mh":0,"mf":0,"mow":0,"msw":0,"mhw":0,"mfw":0,)"
            R"("ch":0,"tk":0,"se":0,"pj":""})");

  append(
      "-home-me-tolvo/a.jsonl",
      R"({"type":"assistant","timestamp":"2025-06-15T14:00:00Z","sessionId":"one",)"
      R"("message":{"model":"claude-opus-4-6","usage":{"input_tokens":1000,"cache_read_input_tokens":4000}}})");
  Record r = today_from_logs(scanner_, remote_, settings_from_record(cfg_));
  EXPECT_EQ(r.tokens_today, 5000);
  EXPECT_EQ(r.cost_today, 0.007);  // 1000 × 5 + 4000 × 0.5 per million
  EXPECT_EQ(r.cache_hit_percent, 80);
  EXPECT_EQ(r.opus_share, 100);
  EXPECT_EQ(r.project, "tolvo");

  append("-home-me-tolvo/a.jsonl",
         R"({"type":"assistant","timestamp":"2025-06-15T15:00:00Z","sessionId":"two",)"
         R"("message":{"model":"claude-haiku-4-5","usage":{"input_tokens":4000}}})");
  r = today_from_logs(scanner_, remote_, settings_from_record(cfg_));
  EXPECT_EQ(r.tokens_today, 9000);
  EXPECT_EQ(r.sessions_today, 2);
  EXPECT_EQ(r.haiku_share, 44);

  now_ += 9 * 3600;  // the next day
  r = today_from_logs(scanner_, remote_, settings_from_record(cfg_));
  EXPECT_EQ(r.tokens_today, 0);
  EXPECT_EQ(r.cost_week, 0.01);  // 0.007 + 0.004 from yesterday
}

// A line nested a million levels deep (far more than a thread's stack could hold one frame per
// level of) does not parse: it is skipped like any malformed line, poll after poll, and the
// lines around it, in its file and in others, still count.
TEST_F(TodayFields, ALineNestedAMillionLevelsDeepIsSkippedAndTheRestCounts) {
  const std::size_t levels = 1'000'000;
  const auto counted = [](const std::string& session, int input) {
    return R"({"type":"assistant","timestamp":"2025-06-15T14:00:00Z","sessionId":")" + session +
           R"(","message":{"model":"claude-sonnet-4-5","usage":{"input_tokens":)" +
           std::to_string(input) + "}}}";
  };
  const std::string head =
      R"({"type":"assistant","timestamp":"2025-06-15T14:30:00Z","sessionId":"deep",)"
      R"("message":{"model":"claude-sonnet-4-5","usage":{"input_tokens":1000000},"content":)";
  const std::string arrays = head + std::string(levels, '[') + std::string(levels, ']') + "}}";
  std::string objects = head;
  for (std::size_t i = 0; i < levels; ++i) objects += "{\"a\":";
  objects += "1" + std::string(levels, '}') + "}}";

  append("-home-me-a/deep.jsonl", counted("one", 10));
  append("-home-me-a/deep.jsonl", arrays);
  append("-home-me-a/deep.jsonl", counted("one", 20));
  append("-home-me-b/other.jsonl", objects);
  append("-home-me-b/other.jsonl", counted("two", 40));
  for (int poll = 0; poll < 2; ++poll) {
    const Record r = today_from_logs(scanner_, remote_, settings_from_record(cfg_));
    EXPECT_EQ(r.tokens_today, 70);
    EXPECT_EQ(r.sessions_today, 2);
    EXPECT_EQ(r.sonnet_share, 100);
    append("-home-me-a/deep.jsonl", arrays);  // new lines after a skipped one are read too
  }
  LogScanner fresh;
  EXPECT_EQ(today_from_logs(fresh, remote_, settings_from_record(cfg_)).tokens_today, 70);
}

// Lines whose tokens would take a sum past the 64-bit range are left out, and their file named
// in the log; the other lines still make the Today keys.
TEST_F(TodayFields, ALineTooBigToAddCostsOnlyThatLine) {
  const std::string big =
      R"({"type":"assistant","timestamp":"2025-06-15T14:00:00Z","sessionId":"big",)"
      R"("message":{"model":"claude-opus-4-1","usage":{"input_tokens":5000000000000000000}}})";
#ifdef _WIN32
  const std::string file = "-home-me-big/huge.jsonl";  // no line break in a Windows folder name
#else
  // The project folder's name comes from outside: a line break in it forges no log line.
  const std::string file = "-home-me-big\n[12:00:00] forged/huge.jsonl";
#endif
  append(file, big);
  append(file, big);
  append("-home-me-tolvo/a.jsonl",
         R"({"type":"assistant","timestamp":"2025-06-15T14:30:00Z","sessionId":"one",)"
         R"("message":{"model":"claude-haiku-4-5","usage":{"input_tokens":7}}})");
  drain_log_queue(100000);
  const Record r = today_from_logs(scanner_, remote_, settings_from_record(cfg_));
  EXPECT_EQ(r.tokens_today, 5000000000000000007LL);
  EXPECT_EQ(r.sessions_today, 2);
  const std::vector<std::string> lines = drain_log_queue(100);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("] Today stats: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(excerpt(file, PATH_EXCERPT_CHARS) +
                          ": 1 line left out — token sum out of range"),
            std::string::npos)
      << lines[0];
  // The next line of the day recombines the week: the same note is not said again.
  append("-home-me-tolvo/a.jsonl",
         R"({"type":"assistant","timestamp":"2025-06-15T14:40:00Z","sessionId":"one",)"
         R"("message":{"model":"claude-haiku-4-5","usage":{"input_tokens":3}}})");
  EXPECT_EQ(today_from_logs(scanner_, remote_, settings_from_record(cfg_)).tokens_today,
            5000000000000000010LL);
  EXPECT_TRUE(drain_log_queue(100).empty());
}

// Hosts whose totals cannot be added to the local ones without a token sum leaving the range
// are left out with one log line; the local keys stand.
TEST_F(TodayFields, HostsTooBigToAddToTheLocalTotalsAreLeftOut) {
#ifdef _WIN32
  GTEST_SKIP() << "the stand-in ssh is a shell script, which Windows does not run";
#endif
  static int argc = 1;
  static char arg0[] = "test";
  static char* argv[] = {arg0, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  TempDir bin;
  write_file(bin.path() / "ssh",
             "#!/bin/sh\ncat > /dev/null\necho '{\"tokens_today\": 5000000000000000000}'\n");
  fs::permissions(bin.path() / "ssh", fs::perms::owner_all);
  testing::ScopedEnv path("PATH", bin.path().string() + ":" + std::getenv("PATH"));
  append("-home-me-big/a.jsonl",
         R"({"type":"assistant","timestamp":"2025-06-15T14:00:00Z","sessionId":"big",)"
         R"("message":{"model":"claude-opus-4-1","usage":{"input_tokens":5000000000000000000}}})");
  drain_log_queue(100000);
  const Record r = today_from_logs(
      scanner_, remote_, settings_from_record(Json::parse(R"({"remote_claude_hosts":["box"]})")));
  EXPECT_EQ(r.tokens_today, 5000000000000000000LL);
  EXPECT_EQ(r.opus_share, 100);
  const std::vector<std::string> lines = drain_log_queue(100);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(
      lines[0].find("remote Claude logs: the hosts' totals left out — tokens_today out of range"),
      std::string::npos)
      << lines[0];
}

TEST_F(TodayFields, AMalformedMemberFailsThePoll) {
  append("-home-me-x/b.jsonl",
         R"({"type":"assistant","timestamp":"2025-06-15T14:00:00Z","message":{"usage":[1]}})");
  try {
    today_from_logs(scanner_, remote_, settings_from_record(cfg_));
    FAIL() << "expected an error";
  } catch (const LogScanError& e) {
    EXPECT_NE(std::string(e.what()).find("usage is not an object"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tolvo
