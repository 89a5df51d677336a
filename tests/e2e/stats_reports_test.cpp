// tolvo-stats daily|monthly|session run as a program: its command line, its errors, and other
// machines reached through a stand-in ssh that runs the shipped script for real.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "child_process.h"
#include "core/json.h"
#include "sources/claude/claude_logs.h"
#include "temp_env.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_file;

const std::string STATS = std::string(TOLVO_BUILD_DIR) + "/tolvo-stats";

std::string line(const std::string& ts, long long input, long long output) {
  return R"({"type":"assistant","timestamp":")" + ts +
         R"(","sessionId":"s1","message":{"model":"claude-sonnet-4-5","usage":{"input_tokens":)" +
         std::to_string(input) + R"(,"output_tokens":)" + std::to_string(output) + "}}}\n";
}

// Stands in for ssh, first on PATH: records its arguments, then runs the remote command with
// the host's own home (home-HOST), so the real script reads that host's logs; some hosts fail
// or hang instead.
const char* FAKE_SSH = R"SH(#!/bin/sh
dir="$(dirname "$0")"
host="$5"
printf '%s\n' "$*" >> "$dir/calls"
case "$host" in
  refusing) echo "debug1: trying" >&2; echo "Permission denied (publickey)." >&2; exit 255 ;;
  hanging) exec sleep 60 ;;
esac
shift 5
HOME="$dir/home-$host" exec "$@"
)SH";

struct Outcome {
  int status;
  std::string out, err;
};

class StatsReports : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(bin.path() / "ssh", FAKE_SSH);
    chmod((bin.path() / "ssh").c_str(), 0755);
    logs("local", "-home-me-p/a.jsonl",
         line("2026-03-01T10:00:00Z", 1000, 10) + line("2026-03-02T10:00:00Z", 2000, 20));
  }
  fs::path projects(const std::string& machine) {
    return machine == "local" ? home.path() / ".claude" / "projects"
                              : bin.path() / ("home-" + machine) / ".claude" / "projects";
  }
  void logs(const std::string& machine, const std::string& rel, const std::string& text) {
    fs::create_directories((projects(machine) / rel).parent_path());
    write_file(projects(machine) / rel, text);
  }
  Outcome run(const std::vector<std::string>& args) {
    ChildProcess p(STATS, args,
                   {{"PATH", bin.str() + ":" + std::string(std::getenv("PATH"))},
                    {"HOME", home.str()},
                    {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                    {"TZ", "UTC"}});
    auto status = p.wait(std::chrono::seconds(60));
    EXPECT_TRUE(status) << "tolvo-stats did not end";
    return {status.value_or(-1), p.out(), p.err()};
  }
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    std::string text = testing::read_file(bin.path() / "calls");
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(text.substr(at, nl - at));
    return out;
  }
  TempDir bin, home;
};

// A mistake on the command line or an unreadable folder: one line on standard error, exit
// status 2, nothing on standard output.
TEST_F(StatsReports, BadArgumentsGiveOneLineAndStatusTwo) {
  const std::string missing = (home.path() / "nowhere").string();
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"weekly"}, "unknown subcommand 'weekly'"},
      {{"daily", "--since", "2026-02-30"}, "not a date"},
      {{"monthly", "--until=2026/03/01"}, "not a date"},
      {{"daily", "--since"}, "expected one argument"},
      {{"daily", "--since", "2026-03-02", "--until", "2026-03-01"}, "is after"},
      {{"session", "--bogus"}, "unrecognized argument: --bogus"},
      {{"daily", "--json=yes"}, "takes no value"},
      {{"daily", "--now", "soon"}, "invalid value"},
      {{"daily", "--dir", missing}, "cannot read the folder " + missing},
      {{"session", "--hosts", "box"}, "daily and monthly reports only"},
      {{"daily", "--hosts"}, "remote_claude_hosts in the settings is empty"},
  };
  for (const auto& c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0] << " " << c.says;
    EXPECT_EQ(r.out, "") << c.says;
    EXPECT_THAT(r.err, StartsWith("tolvo-stats: error: ")) << c.says;
    EXPECT_THAT(r.err, HasSubstr(c.says));
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST_F(StatsReports, WithoutASubcommandItPrintsTodayAsBefore) {
  const double now = 1772452800.0;  // 2026-03-02T12:00:00Z
  const Outcome r = run({"--raw", "--dir", projects("local").string(), "--now", "1772452800"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Files are new, so the week's window holds them.
  EXPECT_EQ(r.out, dump_script_json(aggregate_to_dict(aggregate(projects("local").string(), now))));
  EXPECT_THAT(r.out, HasSubstr("\"tokens_today\": 2020"));
}

TEST_F(StatsReports, EachReportPrintsATableAndJson) {
  const Outcome daily = run({"daily"});
  ASSERT_EQ(daily.status, 0) << daily.err;
  EXPECT_THAT(daily.out, StartsWith("Date "));
  EXPECT_THAT(daily.out, HasSubstr("2026-03-01"));
  EXPECT_THAT(daily.out, HasSubstr("3,030"));  // the totals row
  const Outcome monthly = run({"monthly", "--json"});
  ASSERT_EQ(monthly.status, 0) << monthly.err;
  const Json m = Json::parse(monthly.out);
  EXPECT_EQ(m["monthly"][0]["month"], "2026-03");
  EXPECT_EQ(m["totals"]["input_tokens"], 3000);
  const Outcome session = run({"session", "--json", "--since", "2026-03-02"});
  ASSERT_EQ(session.status, 0) << session.err;
  const Json s = Json::parse(session.out);
  EXPECT_EQ(s["sessions"][0]["session"], "s1");
  EXPECT_EQ(s["sessions"][0]["total_tokens"], 2020);
}

// Two hosts answer (through the real script), one refuses the key and one never answers:
// the answering machines get their columns and count in the totals, the other two are named
// on standard error with their reason, and the status says that some host failed.
TEST_F(StatsReports, HostsAddColumnsAndFailingHostsAreNamedAndLeftOut) {
  logs("alpha", "-home-me-q/b.jsonl",
       line("2026-03-02T09:00:00Z", 300, 3) + line("2026-04-01T09:00:00Z", 50, 5));
  logs("beta", "-srv-r/c.jsonl", line("2026-03-01T08:00:00Z", 7, 7));
  const Outcome r = run({"daily", "--json", "--since", "2026-03-01", "--until", "2026-03-31",
                         "--hosts", "alpha,refusing,hanging,beta"});
  EXPECT_EQ(r.status, 3);
  EXPECT_THAT(r.err,
              HasSubstr("tolvo-stats: host refusing: failed — Permission denied (publickey)."));
  EXPECT_THAT(r.err, HasSubstr("tolvo-stats: host hanging: timed out after 12s"));
  EXPECT_THAT(r.err, Not(HasSubstr("alpha")));
  const Json j = Json::parse(r.out);
  ASSERT_EQ(j["daily"].size(), 2u);
  EXPECT_EQ(j["daily"][0]["input_tokens"], 1000 + 7);
  EXPECT_EQ(j["daily"][1]["input_tokens"], 2000 + 300);
  EXPECT_EQ(j["daily"][1]["by_host"]["alpha"]["input_tokens"], 300);
  EXPECT_EQ(j["daily"][1]["by_host"]["local"]["input_tokens"], 2000);
  EXPECT_EQ(j["daily"][1]["by_host"]["beta"]["input_tokens"], 0);
  EXPECT_EQ(j["totals"]["input_tokens"], 3307);  // alpha's April line is outside the range
  EXPECT_FALSE(j["totals"]["by_host"].contains("refusing"));
  EXPECT_FALSE(j["totals"]["by_host"].contains("hanging"));
  // The script goes to each host as Today's does, with the range after "--days".
  auto c = calls();
  std::sort(c.begin(), c.end());
  EXPECT_THAT(c, ElementsAre("-o BatchMode=yes -o ConnectTimeout=10 alpha python3 - --days "
                             "--since=2026-03-01 --until=2026-03-31",
                             "-o BatchMode=yes -o ConnectTimeout=10 beta python3 - --days "
                             "--since=2026-03-01 --until=2026-03-31",
                             "-o BatchMode=yes -o ConnectTimeout=10 hanging python3 - --days "
                             "--since=2026-03-01 --until=2026-03-31",
                             "-o BatchMode=yes -o ConnectTimeout=10 refusing python3 - --days "
                             "--since=2026-03-01 --until=2026-03-31"));
}

// Without a list the hosts come from the settings file; the table gains a cost column per
// machine.
TEST_F(StatsReports, HostsComeFromTheSettingsWithoutAList) {
  logs("alpha", "-home-me-q/b.jsonl", line("2026-03-02T09:00:00Z", 300, 3));
  write_file(home.path() / "config" / "tolvo" / "config.json",
             R"({"remote_claude_hosts": ["alpha"]})");
  const Outcome r = run({"monthly", "--hosts"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ::testing::ContainsRegex("Month +Input .* local +alpha +Cost"));
  EXPECT_THAT(r.out, HasSubstr("3,333"));  // total tokens of the month, both machines
  EXPECT_THAT(calls(), ElementsAre(HasSubstr(" alpha python3 - --days")));
}

// A line nested a million levels deep, here and on a host (read by the shipped script), is
// passed over like any line that is no JSON; the lines around it count.
TEST_F(StatsReports, ALineNestedAMillionLevelsDeepIsSkippedHereAndOnAHost) {
  const std::string deep = R"({"type":"assistant","timestamp":"2026-03-02T11:00:00Z",)"
                           R"("message":{"usage":{"input_tokens":5000000},"content":)" +
                           std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}}\n";
  logs("local", "-home-me-p/a.jsonl",
       line("2026-03-01T10:00:00Z", 1000, 10) + deep + line("2026-03-02T10:00:00Z", 2000, 20));
  logs("alpha", "-home-me-q/b.jsonl", deep + line("2026-03-02T09:00:00Z", 300, 3));
  for (const bool hosts : {false, true}) {
    SCOPED_TRACE(hosts ? "with alpha" : "local");
    std::vector<std::string> args = {"daily", "--json"};
    if (hosts) args.insert(args.end(), {"--hosts", "alpha"});
    const Outcome r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    const Json j = Json::parse(r.out);
    ASSERT_EQ(j["daily"].size(), 2u);
    EXPECT_EQ(j["daily"][1]["input_tokens"], hosts ? 2300 : 2000);
    EXPECT_EQ(j["totals"]["input_tokens"], hosts ? 3300 : 3000);
  }
  const Outcome table = run({"daily"});
  ASSERT_EQ(table.status, 0) << table.err;
  EXPECT_THAT(table.out, HasSubstr("3,030"));  // the totals row
}

// The report tool runs ssh through Qt Core and reads the settings file, but needs neither a
// window nor Bluetooth: neither library may be among its dependencies.
TEST(StatsProgram, NeedsNoWidgetsAndNoBluetooth) {
  ChildProcess ldd("ldd", {STATS});
  ASSERT_EQ(ldd.wait(std::chrono::seconds(30)), 0) << ldd.err();
  EXPECT_THAT(ldd.out(), HasSubstr("libQt6Core"));
  EXPECT_THAT(ldd.out(), Not(HasSubstr("libQt6Widgets")));
  EXPECT_THAT(ldd.out(), Not(HasSubstr("libQt6Gui")));
  EXPECT_THAT(ldd.out(), Not(HasSubstr("libQt6Bluetooth")));
}

}  // namespace
}  // namespace tolvo
