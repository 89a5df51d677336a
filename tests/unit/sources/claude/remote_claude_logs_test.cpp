#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "run_events.h"
#include "sources/claude/remote_claude_logs.h"
#include "sources/claude/remote_claude_logs_detail.h"
#include "temp_env.h"

namespace tolvo {
namespace {

namespace rcl = remote_claude_logs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::most_at_once;
using testing::ScopedEnv;
using testing::TempDir;
using ::testing::UnorderedElementsAre;
using testing::write_file;

// A stand-in for ssh, first on PATH: the host name picks its behaviour, and every call is
// recorded (arguments and the script it received on standard input).
const char* FAKE_SSH = R"SH(#!/bin/sh
dir="$(dirname "$0")"
host="$5"
printf '%s\n' "$*" >> "$dir/calls"
cat > "$dir/stdin-$host"
case "$host" in
  good*) cat "$dir/answer-$host" ;;
  tick*) echo start >> "$dir/events"; sleep 1; echo end >> "$dir/events"; cat "$dir/answer-tick" ;;
  loud*) cat "$dir/answer-$host" >&2; exit 1 ;;
  slow) exec sleep 30 ;;
  broken) echo "debug1: something" >&2; echo "Permission denied (publickey)." >&2; exit 255 ;;
  silent) exit 255 ;;
  nopython) echo "bash: line 1: python3: command not found" >&2; exit 127 ;;
  garbage) echo "not json" ;;
  array) echo "[1, 2]" ;;
  flood) exec cat /dev/zero ;;
  chatty) yes "debug1: chatter" | head -c 30000000 >&2; echo "Permission denied (publickey)." >&2; exit 255 ;;
esac
)SH";

class RemoteLogsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char arg0[] = "test";
    static char* argv[] = {arg0, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  }
  void SetUp() override {
    write_file(bin.path() / "ssh", FAKE_SSH);
    chmod((bin.path() / "ssh").c_str(), 0755);
  }
  void answer(const std::string& host, const Aggregates& agg) {
    write_file(bin.path() / ("answer-" + host), aggregate_to_dict(agg).dump());
  }
  std::vector<std::string> calls() {
    std::string text = testing::read_file(bin.path() / "calls");
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      out.push_back(text.substr(start, nl - start));
    }
    return out;
  }
  rcl::LogFn logger() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex);
      lines.push_back(line);
    };
  }
  static Aggregates totals(double cost, long long tokens, std::set<std::string> sessions) {
    Aggregates a;
    a.cost_today = cost;
    a.cost_week = cost * 2;
    a.tokens_today = tokens;
    a.sessions_today = std::move(sessions);
    return a;
  }

  TempDir bin;
  ScopedEnv path{"PATH", bin.str() + ":" + std::string(std::getenv("PATH"))};
  std::mutex mutex;
  std::vector<std::string> lines;
  rcl::TotalsCache cache;  // the record assembler's, fresh per test
};

TEST_F(RemoteLogsTest, RunsTheScriptOverSshWithExactlyTheseArguments) {
  answer("good1", totals(1.5, 100, {"s1"}));
  auto r = rcl::detail::_fetch_host("good1", "print('hi')\n", logger());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->cost_today, 1.5);
  EXPECT_THAT(calls(), ElementsAre("-o BatchMode=yes -o ConnectTimeout=10 good1 python3 - --raw"));
  EXPECT_EQ(testing::read_file(bin.path() / "stdin-good1"), "print('hi')\n");
  EXPECT_TRUE(lines.empty());
}

TEST_F(RemoteLogsTest, HandledFailuresAreLoggedOnceAndGiveNothing) {
  struct Case {
    std::string host;
    std::string line;
  } cases[] = {
      {"broken", "remote Claude logs: broken failed — Permission denied (publickey)."},
      {"silent", "remote Claude logs: silent failed — exit 255"},
      {"nopython",
       "remote Claude logs: nopython failed — bash: line 1: python3: command not found"},
      {"slow", "remote Claude logs: slow timed out after 0s"},
  };
  for (const auto& c : cases) {
    lines.clear();
    EXPECT_FALSE(rcl::detail::_fetch_host(c.host, "", logger(), 0.5)) << c.host;
    EXPECT_THAT(lines, ElementsAre(c.line));
  }
  for (const char* host : {"garbage", "array"}) {
    lines.clear();
    EXPECT_FALSE(rcl::detail::_fetch_host(host, "", logger()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(std::string("remote Claude logs: ") + host +
                                    " returned unparseable output ("));
  }
}

TEST_F(RemoteLogsTest, HostileOutputCostsThatHostOneShortPrintableLine) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  struct Case {
    std::string host;
    std::string output;  // standard output for good*, standard error for loud*
    std::string line_start;
  } cases[] = {
      {"gooddeep", R"({"cost_today": )" + deep + "}",
       "remote Claude logs: gooddeep returned unparseable output ([json.exception.parse_error"},
      {"gooddeeper",
       R"({"cost_today": 1, "x": )" + std::string(1'000'000, '[') + std::string(1'000'000, ']') +
           "}",
       "remote Claude logs: gooddeeper returned unparseable output ([json.exception.parse_error"},
      {"goodhuge", R"({"cost_today": ")" + std::string(1'000'000, '9') + "x\"}",
       "remote Claude logs: goodhuge returned unparseable output (cost_today: cannot convert "
       "\"999"},
      {"goodnamed", R"({"latest_project": [")" + std::string(100'000, 'p') + "\"]}",
       "remote Claude logs: goodnamed returned unparseable output (latest_project: cannot "
       "convert [\"ppp"},
      {"loudesc",
       "\x1b]0;owned\x07\x1b[2J" + std::string(3'000, 'e') +
           "\n",  // inside the kept tail of standard error
       "remote Claude logs: loudesc failed — \\x1b]0;owned\\x07\\x1b[2Jeee"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    write_file(bin.path() / ("answer-" + c.host), c.output);
    lines.clear();
    EXPECT_FALSE(rcl::detail::_fetch_host(c.host, "", logger()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::StartsWith(c.line_start));
    EXPECT_LT(lines[0].size(), 600u);
    for (unsigned char ch : lines[0]) EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << int(ch);
  }
}

// A host that sends without end is cut off at the output cap, well before its time-out; of a
// flood on standard error the last line still tells why the host failed.
TEST_F(RemoteLogsTest, OutputBeyondTheCapsCostsOnlyThatHost) {
  struct Case {
    std::string host;
    std::string line;
  } cases[] = {
      {"flood", "remote Claude logs: flood sent more than 8 MiB of output — not read on"},
      {"chatty", "remote Claude logs: chatty failed — Permission denied (publickey)."},
  };
  for (const auto& c : cases) {
#ifdef __SANITIZE_THREAD__
    // ThreadSanitizer's own allocator runs out while the flood's 8 MiB pass through the reader
    // ("internal allocator is out of memory"); the other builds read it.
    if (c.host == "flood") continue;
#endif
    lines.clear();
    EXPECT_FALSE(rcl::detail::_fetch_host(c.host, "", logger(), 120)) << c.host;
    EXPECT_THAT(lines, ElementsAre(c.line));
  }
}

// A host name comes from the settings file as it stands: whatever it holds, each line about it
// stays one short printable line that no terminal takes for a command.
TEST_F(RemoteLogsTest, HostileHostNamesAreQuotedAsOneShortPrintableLine) {
  const std::string forged = "devbox\n[00:00:00] Sending: {\"c\":0}";
  struct Case {
    std::string host;
    std::string line_start;
  } cases[] = {
      {forged, "remote Claude logs: devbox\\x0a[00:00:00] Sending: {\"c\":0} returned"},
      {"\x1b]0;owned\x07\x1b[2Jbox", "remote Claude logs: \\x1b]0;owned\\x07\\x1b[2Jbox returned"},
      {std::string(100'000, 'h'), "remote Claude logs: hhh"},
      {"-" + forged, "remote Claude logs: -devbox\\x0a[00:00:00] Sending: {\"c\":0} refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line_start);
    lines.clear();
    EXPECT_FALSE(rcl::detail::_fetch_host(c.host, "", logger()));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::StartsWith(c.line_start));
    EXPECT_LT(lines[0].size(), 600u);
    for (unsigned char ch : lines[0]) EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << int(ch);
  }
  // The same without an ssh program to start.
  ScopedEnv empty_path("PATH", bin.str() + "/nowhere");
  lines.clear();
  EXPECT_FALSE(rcl::detail::_fetch_host(forged, "", logger()));
  EXPECT_THAT(lines, ElementsAre(::testing::StartsWith(
                         "remote Claude logs: devbox\\x0a[00:00:00] Sending: {\"c\":0} failed "
                         "to launch ssh: ")));
}

// A long host list queues behind a few ssh runs at a time. Each run's time-out counts from its
// own start: the last hosts begin after the limit has passed since the fan-out began, and still
// answer.
TEST_F(RemoteLogsTest, AtMostAFewSshRunsAtOnceEachWithItsOwnTimeLimit) {
  answer("tick", totals(0.5, 10, {}));
  std::vector<std::string> hosts;
  for (std::size_t i = 0; i < rcl::MAX_HOSTS; ++i) hosts.push_back("tick" + std::to_string(i));
  ASSERT_GE(hosts.size(), 4 * rcl::MAX_PARALLEL_SSH);  // four rounds of one second each

  auto [merged, any_ok] = rcl::fetch_all(hosts, logger(), 3.0);
  EXPECT_TRUE(any_ok);
  EXPECT_EQ(merged.tokens_today, 10 * static_cast<long long>(hosts.size()));
  EXPECT_TRUE(lines.empty()) << lines.front();
  const std::string events = testing::read_file(bin.path() / "events");
  EXPECT_LE(most_at_once(events), static_cast<int>(rcl::MAX_PARALLEL_SSH)) << events;
  EXPECT_GE(most_at_once(events), 2) << events;  // still in parallel
  EXPECT_EQ(calls().size(), hosts.size());
}

// Past MAX_HOSTS the list is cut, and one bounded line names what was left out.
TEST_F(RemoteLogsTest, HostsPastTheCapAreLeftOutWithOneBoundedLine) {
  answer("good1", totals(1.0, 1, {}));
  std::vector<std::string> hosts(rcl::MAX_HOSTS, "good1");
  hosts.push_back("spare\n[00:00:00] Sending: {}");
  hosts.push_back(std::string(100'000, 'x'));
  hosts.push_back("\x1b[2Jlast");

  auto [merged, any_ok] = rcl::fetch_all(hosts, logger());
  EXPECT_TRUE(any_ok);
  EXPECT_EQ(merged.tokens_today, static_cast<long long>(rcl::MAX_HOSTS));
  EXPECT_EQ(calls().size(), rcl::MAX_HOSTS);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("remote Claude logs: 3 hosts past the first " +
                                              std::to_string(rcl::MAX_HOSTS) +
                                              " left out: spare\\x0a[00:00:00] Sending: {}, xxx"));
  EXPECT_LT(lines[0].size(), 600u);
  for (unsigned char ch : lines[0]) EXPECT_FALSE(ch < 0x20 || ch == 0x7f) << int(ch);
}

TEST_F(RemoteLogsTest, AHostNameThatLooksLikeAnOptionIsNeverPassedToSsh) {
  EXPECT_FALSE(rcl::detail::_fetch_host("-oProxyCommand=touch /tmp/pwned", "", logger()));
  EXPECT_THAT(lines, ElementsAre(HasSubstr("refused")));
  EXPECT_FALSE(std::filesystem::exists(bin.path() / "calls"));
}

TEST_F(RemoteLogsTest, AMissingSshProgramIsALaunchFailure) {
  ScopedEnv empty_path("PATH", bin.str() + "/nowhere");
  EXPECT_FALSE(rcl::detail::_fetch_host("good1", "", logger()));
  EXPECT_THAT(lines, ElementsAre(HasSubstr("remote Claude logs: good1 failed to launch ssh: ")));
}

TEST_F(RemoteLogsTest, FanOutMergesTheHostsThatAnswered) {
  answer("good1", totals(1.0, 100, {"a", "shared"}));
  answer("good2", totals(2.5, 50, {"b", "shared"}));
  auto [merged, any_ok] = rcl::fetch_all({"good1", "broken", "good2", "good1"}, logger());
  EXPECT_TRUE(any_ok);
  EXPECT_DOUBLE_EQ(merged.cost_today, 4.5);  // good1 counted twice
  EXPECT_EQ(merged.tokens_today, 250);
  EXPECT_THAT(merged.sessions_today, UnorderedElementsAre("a", "b", "shared"));
  EXPECT_THAT(lines, ElementsAre(HasSubstr("broken failed")));

  auto [none, none_ok] = rcl::fetch_all({"broken", "silent"}, logger());
  EXPECT_FALSE(none_ok);
  EXPECT_EQ(none, Aggregates{});
}

// Two hosts of 5e18 tokens each cannot both count: the one added second is left out and named,
// and the others' totals stand.
TEST_F(RemoteLogsTest, AHostTooBigToAddCostsOnlyThatHost) {
  answer("good1", totals(1.0, 5'000'000'000'000'000'000LL, {"a"}));
  answer("good2", totals(2.0, 5'000'000'000'000'000'000LL, {"b"}));
  answer("good3", totals(4.0, 3, {"c"}));
  const auto [merged, any_ok] = rcl::fetch_all({"good1", "good2", "good3"}, logger());
  EXPECT_TRUE(any_ok);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(
                            "remote Claude logs: good[12] left out — tokens_today out of range"));
  EXPECT_EQ(merged.tokens_today, 5'000'000'000'000'000'003LL);
  EXPECT_EQ(merged.sessions_today.size(), 2u);
}

TEST_F(RemoteLogsTest, EmptyHostListStartsNothingAndLeavesTheCache) {
  answer("good1", totals(1.0, 10, {}));
  cache.get({"good1"}, 1000.0);
  EXPECT_EQ(cache.get({}, 1001.0), Aggregates{});
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(cache.get({"good1"}, 1002.0).cost_today, 1.0);
  EXPECT_EQ(calls().size(), 1u);
}

TEST_F(RemoteLogsTest, CacheIsFreshForStrictlyLessThanTheInterval) {
  answer("good1", totals(1.0, 10, {}));
  EXPECT_EQ(cache.get({"good1"}, 1000.0).cost_today, 1.0);
  answer("good1", totals(2.0, 10, {}));
  EXPECT_EQ(cache.get({"good1"}, 1299.9).cost_today, 1.0);
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(cache.get({"good1"}, 1300.0).cost_today, 2.0);
  EXPECT_EQ(calls().size(), 2u);
}

// The totals belong to the cache that fetched them: a second owner starts with none.
TEST_F(RemoteLogsTest, EachCacheKeepsItsOwnTotals) {
  answer("good1", totals(1.0, 10, {}));
  EXPECT_EQ(cache.get({"good1"}, 1000.0).cost_today, 1.0);
  answer("good1", totals(2.0, 10, {}));
  rcl::TotalsCache other;
  EXPECT_EQ(other.get({"good1"}, 1001.0).cost_today, 2.0);
  EXPECT_EQ(cache.get({"good1"}, 1002.0).cost_today, 1.0);
  EXPECT_EQ(calls().size(), 2u);
}

TEST_F(RemoteLogsTest, AllHostsFailingKeepsThePreviousTotalsForAnotherPeriod) {
  answer("good1", totals(3.0, 30, {}));
  cache.get({"good1"}, 1000.0);
  EXPECT_EQ(cache.get({"broken"}, 1300.0).cost_today, 3.0);
  EXPECT_EQ(cache.get({"broken"}, 1599.0).cost_today, 3.0);
  EXPECT_EQ(calls().size(), 2u);  // the failing host is not asked again before 1600
}

// The fan-out's own machinery (the workers taking hosts in turn, the log from every one of them,
// the merge on the calling thread) without child processes, whose start ThreadSanitizer cannot
// follow.
TEST_F(RemoteLogsTest, EveryHostOfAFanOutIsHeardOnce) {
  std::vector<std::string> hosts;
  for (int i = 0; i < 8; ++i) hosts.push_back("-host" + std::to_string(i));
  for (int round = 0; round < 5; ++round) {
    lines.clear();
    auto [merged, any_ok] = rcl::fetch_all(hosts, logger());
    EXPECT_FALSE(any_ok);
    EXPECT_EQ(merged, Aggregates{});
    std::vector<::testing::Matcher<const std::string&>> each;
    for (const auto& h : hosts) each.push_back(HasSubstr(h + " refused"));
    EXPECT_THAT(lines, ::testing::UnorderedElementsAreArray(each));
  }
  EXPECT_FALSE(std::filesystem::exists(bin.path() / "calls"));
}

// Several threads read the totals at once, each with its own clock running through the same
// times: one fan-out (one ssh per host) serves each period, and every reader gets its totals.
TEST_F(RemoteLogsTest, ConcurrentReadersShareOneFanOutPerPeriod) {
  constexpr int READERS = 4;
  answer("good1", totals(1.0, 10, {"a"}));
  answer("good2", totals(2.0, 20, {"b"}));
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < READERS; ++r) {
    readers.emplace_back([&] {
      // Periods start at 1000, 1300, 1600 and 1900.
      for (double t = 1000.0; t <= 2000.0; t += 100.0) {
        Aggregates got = cache.get({"good1", "good2"}, t, 300.0, logger());
        if (got.cost_today != 3.0 || got.tokens_today != 30) wrong.fetch_add(1);
      }
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(calls().size(), 4u * 2u);
  EXPECT_TRUE(lines.empty());
}

TEST_F(RemoteLogsTest, TheScriptIsFoundAmongTheShippedAssets) {
  EXPECT_THAT(rcl::detail::_resolve_script_path(), HasSubstr("claude_logs.py"));
  EXPECT_TRUE(std::filesystem::exists(rcl::detail::_resolve_script_path()));
}

}  // namespace
}  // namespace tolvo
