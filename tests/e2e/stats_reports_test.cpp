// tolvo-stats daily|monthly|session run as a program: its command line, its errors, and other
// machines reached through a stand-in ssh that runs the shipped script for real.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "core/app.h"
#include "core/json.h"
#include "core/utf8.h"
#include "logscan/claude_logs.h"
#include "run_events.h"
#include "temp_env.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::ChildProcess;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::most_at_once;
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
  hanging) echo $$ > "$dir/pid-hanging"; exec sleep 60 ;;
  tick*) echo start >> "$dir/events"; sleep 1; echo end >> "$dir/events"; echo '{"days":[]}'; exit 0 ;;
  canned*) cat "$dir/answer-$host"; exit 0 ;;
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
      // Dates a report can name lie in the years 1–9999, the time of --now included.
      {{"daily", "--now", "253402300800"}, "argument --now: outside the years 1–9999"},
      {{"session", "--now=-62135596801"}, "argument --now: outside the years 1–9999"},
      {{"daily", "--since", "0000-12-31"}, "not a date of the years 1–9999"},
      {{"monthly", "--until", "10000-01-01"}, "not a date of the years 1–9999"},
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

// Without a subcommand the same bounds hold, after the usage line.
TEST_F(StatsReports, TodayRefusesATimePastTheYear9999) {
  const Outcome r = run({"--now", "253402300800"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("tolvo-stats: error: argument --now: outside the years 1–9999"));
}

TEST_F(StatsReports, HelpNamesTheReportsAndBothToolsTellTheirVersion) {
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* word : {"daily", "monthly", "session", "--version"})
    EXPECT_THAT(help.out, HasSubstr(word)) << help.out;
  const Outcome version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("tolvo-stats ") + VERSION + "\n");
  ChildProcess devsim(std::string(TOLVO_BUILD_DIR) + "/tolvo-devsim", {"--version"});
  ASSERT_EQ(devsim.wait(std::chrono::seconds(30)), 0) << devsim.err();
  EXPECT_EQ(devsim.out(), std::string("tolvo-devsim ") + VERSION + "\n");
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

// The program itself, with the logs read on one thread and on eight (TOLVO_SCAN_THREADS): every
// report, as table and JSON, and the raw totals, byte for byte the same. The tree: 24 files in
// four folders, a response written as two lines, responses copied into a later file with other
// figures (the first copy counts), lines on both sides of a midnight, Berlin's clock change of
// 26 October 2025 and local times without an offset.
TEST_F(StatsReports, EveryReportIsTheSameOnOneAndOnEightThreads) {
  auto response = [](const std::string& ts, const std::string& id, const std::string& session,
                     long long input, long long output) {
    return R"({"type":"assistant","timestamp":")" + ts + R"(","sessionId":")" + session +
           R"(","requestId":"req_)" + id + R"(","cwd":"/home/me/)" + session.substr(0, 4) +
           R"(","message":{"id":"msg_)" + id +
           R"(","model":"claude-opus-4-1","usage":{"input_tokens":)" + std::to_string(input) +
           R"(,"output_tokens":)" + std::to_string(output) + "}}}\n";
  };
  std::string copied;
  for (int f = 0; f < 24; ++f) {
    const std::string session = "p" + std::to_string(f % 4) + "-s" + std::to_string(f);
    std::string text = f % 6 == 5 ? copied : "";
    for (int r = 0; r < 40; ++r) {
      const int minute = (f * 53 + r * 7) % 60, hour = (f + r) % 24;
      char ts[40];
      std::snprintf(ts, sizeof ts, "2025-10-%02dT%02d:%02d:00%s", 20 + (f + r) % 8, hour, minute,
                    r % 5 == 0 ? "" : ".000Z");
      const std::string id = std::to_string(f) + "_" + std::to_string(r);
      text += response(ts, id, session, 100 + r, 10 + f);
      if (r % 4 == 0) text += response(ts, id, session, 100 + r, 20 + f);  // a second block
    }
    text += response("2025-10-25T23:59:30+02:00", "m" + std::to_string(f), session, 7, 1);
    text += response("2025-10-26T00:00:30+02:00", "n" + std::to_string(f), session, 8, 1);
    text += response("2025-10-26T02:30:00", "c" + std::to_string(f), session, 9, 1);
    if (f == 2) copied = text.substr(0, text.size() / 2);
    logs("local", "-home-me-p" + std::to_string(f % 4) + "/" + session + ".jsonl", text);
  }
  auto run_on = [&](const char* threads, const std::vector<std::string>& args) {
    ChildProcess p(STATS, args,
                   {{"HOME", home.str()},
                    {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                    {"TZ", "Europe/Berlin"},
                    {"TOLVO_SCAN_THREADS", threads}});
    auto status = p.wait(std::chrono::seconds(60));
    EXPECT_TRUE(status) << "tolvo-stats did not end";
    return std::to_string(status.value_or(-1)) + "\n" + p.out() + p.err();
  };
  const std::vector<std::vector<std::string>> runs = {
      {"--raw", "--now", "1761555600"},
      {"--now", "1761555600"},
      {"daily"},
      {"daily", "--json", "--breakdown"},
      {"monthly", "--breakdown"},
      {"monthly", "--json"},
      {"session"},
      {"session", "--json", "--breakdown", "--since", "2025-10-24", "--until", "2025-10-26"}};
  for (const auto& args : runs) {
    SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
    const std::string one = run_on("1", args);
    EXPECT_THAT(one, StartsWith("0\n"));
    EXPECT_EQ(run_on("8", args), one);
  }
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

// No byte of `text` moves a terminal's cursor, clears it or starts a command: nothing below
// U+0020 but the line feed, no DEL, no C1 control (U+0080–U+009F, C2 80–C2 9F in UTF-8).
void expect_terminal_safe(const std::string& text, const std::string& what) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    ASSERT_FALSE(c < 0x20 && c != '\n') << what << ": byte " << int(c) << " at " << i;
    ASSERT_NE(c, 0x7f) << what << " at " << i;
    if (c == 0xc2 && i + 1 < text.size()) {
      const unsigned char next = static_cast<unsigned char>(text[i + 1]);
      ASSERT_FALSE(next >= 0x80 && next <= 0x9f) << what << ": C1 control at " << i;
    }
  }
  ASSERT_TRUE(is_valid_utf8(text)) << what;
}

std::string json_line(const Json& fields) {
  return fields.dump() + "\n";
}

// Names from the logs and from a host carry every kind of terminal control (ESC, OSC, CSI,
// BEL, CR, BS, a C1 CSI) and run to 100 kB, or are cut in the middle of a character by a byte
// count: every report prints them quoted, cut by characters with "…", in short lines.
TEST_F(StatsReports, NamesFromLogsAndHostsReachTheTableQuotedAndCut) {
  const std::string controls =
      "\x1b]0;pwned\x07\x1b[2J\x1b[1;1H\r\b\b\xc2\x9b"
      "31m";
  Json hostile = {{"type", "assistant"},
                  {"timestamp", "2026-03-05T10:00:00Z"},
                  {"sessionId", controls + "session-0123456789"},
                  {"cwd", "/home/me/" + controls + "project"},
                  {"message",
                   {{"model", "claude-" + controls + std::string(100'000, 'm')},
                    {"usage", {{"input_tokens", 10}}}}}};
  Json cyrillic = hostile;
  cyrillic["sessionId"] = "xсессия-12345";
  cyrillic["cwd"] = "/home/me/xпроектпроектпроект";
  cyrillic["message"]["model"] = "claude-sonnet-4-5";
  logs("local", "-home-me-" + controls + "/h.jsonl", json_line(hostile) + json_line(cyrillic));
  const std::string host = "canned" + controls + std::string(150, 'h');
  Json answer = {{"days",
                  {{{"date", "2026-03-05"},
                    {"input_tokens", 5},
                    {"total_tokens", 5},
                    {"cost", 0.5},
                    {"by_model",
                     {{{"model", "claude-" + controls + std::string(100'000, 'z')},
                       {"input_tokens", 5},
                       {"total_tokens", 5}}}}}}}};
  write_file(bin.path() / ("answer-" + host), answer.dump());

  const std::vector<std::vector<std::string>> runs = {{"daily", "--hosts", host},
                                                      {"daily", "--breakdown", "--hosts", host},
                                                      {"monthly", "--hosts", host},
                                                      {"monthly", "--breakdown"},
                                                      {"session"},
                                                      {"session", "--breakdown"}};
  for (const auto& args : runs) {
    const std::string what = args[0] + (args.size() > 1 ? " " + args[1] : "");
    const Outcome r = run(args);
    ASSERT_EQ(r.status, 0) << what << ": " << r.err;
    expect_terminal_safe(r.out, what);
    expect_terminal_safe(r.err, what + " (stderr)");
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);) EXPECT_LE(l.size(), 1000u) << what;
    EXPECT_THAT(r.out, HasSubstr("…")) << what;
  }
  // Cut by characters: a project and a session id that a byte count would split mid-character.
  const Outcome session = run({"session"});
  EXPECT_THAT(session.out, HasSubstr("xпроектпроектпро…"));
  EXPECT_THAT(session.out, HasSubstr("xсессия-…"));
  EXPECT_THAT(session.out, HasSubstr("\\x1b]0;pwned\\x07\\x1b[2J"));  // quoted, not obeyed
}

// A costUSD beyond the 64-bit range still prints; lines (and hosts) whose tokens would take a
// sum out of range are left out, each named once, and the rest of the report stands.
TEST_F(StatsReports, HugeFiguresCostOnlyTheirLineOrHost) {
  auto huge = [](const std::string& ts, long long input, double cost) {
    return json_line(
        {{"type", "assistant"},
         {"timestamp", ts},
         {"sessionId", "big"},
         {"costUSD", cost},
         {"message", {{"model", "claude-opus-4-5"}, {"usage", {{"input_tokens", input}}}}}});
  };
  logs("local", "-home-me-big/big.jsonl",
       huge("2026-03-03T10:00:00Z", 5'000'000'000'000'000'000LL, 1e19) +
           huge("2026-03-03T11:00:00Z", 5'000'000'000'000'000'000LL, 1.0));
  for (const char* report : {"daily", "session", "monthly"}) {
    const Outcome r = run({report});
    ASSERT_EQ(r.status, 0) << report << ": " << r.err;
    EXPECT_THAT(r.out, HasSubstr("$10,000,000,000,000,000,000.00")) << report;
    EXPECT_THAT(r.out, HasSubstr("5,000,000,000,000,00")) << report;  // one line of two
    EXPECT_THAT(r.out, HasSubstr("3,030")) << report;                 // the other lines still count
    EXPECT_THAT(r.err, HasSubstr("big.jsonl: 1 line left out — token sum out of range")) << report;
  }
  // Today, from the same scan.
  const Outcome today = run({"--raw", "--now", "1772539200"});  // 2026-03-03T12:00:00Z
  ASSERT_EQ(today.status, 0) << today.err;
  EXPECT_THAT(today.out, HasSubstr("\"tokens_today\": 5000000000000000000"));
  EXPECT_THAT(today.err, HasSubstr("big.jsonl: 1 line left out — token sum out of range"));

  // Two hosts of 5e18 tokens each: the second to be added is left out and named.
  const std::string day = R"({"days":[{"date":"2026-03-03","input_tokens":5000000000000000000,)"
                          R"("total_tokens":5000000000000000000,"cost":2.0}]})";
  write_file(bin.path() / "answer-canned1", day);
  write_file(bin.path() / "answer-canned2", day);
  write_file(bin.path() / "answer-canned3",
             R"({"days":[{"date":"2026-03-01","input_tokens":1,"total_tokens":1}]})");
  fs::remove(projects("local") / "-home-me-big" / "big.jsonl");
  const Outcome hosts = run({"daily", "--json", "--hosts", "canned1,canned2,canned3"});
  EXPECT_EQ(hosts.status, 3) << hosts.err;
  EXPECT_THAT(hosts.err, HasSubstr("tolvo-stats: host canned2: token sum out of range (left "
                                   "out of the totals)"));
  const Json j = Json::parse(hosts.out);
  EXPECT_EQ(j["totals"]["input_tokens"], 3000 + 5'000'000'000'000'000'000LL + 1);
  EXPECT_TRUE(j["totals"]["by_host"].contains("canned1"));
  EXPECT_FALSE(j["totals"]["by_host"].contains("canned2"));
  EXPECT_TRUE(j["totals"]["by_host"].contains("canned3"));
}

// A host's answer is checked: negative or fractional counts and negative costs refuse that
// host, and days outside --since/--until are dropped, with the host named each time.
TEST_F(StatsReports, AHostsFiguresAreCheckedAndItsDaysKeptToTheRange) {
  struct Case {
    std::string host, answer, says;
  } cases[] = {
      {"canned-negative", R"({"days":[{"date":"2026-01-15","input_tokens":-5}]})",
       "tolvo-stats: host canned-negative: returned unparseable output (input_tokens is "
       "negative)"},
      {"canned-huge", R"({"days":[{"date":"2026-01-15","output_tokens":18446744073709551615}]})",
       "tolvo-stats: host canned-huge: returned unparseable output (output_tokens is out of "
       "range)"},
      {"canned-fraction", R"({"days":[{"date":"2026-01-15","input_tokens":1.5}]})",
       "tolvo-stats: host canned-fraction: returned unparseable output (input_tokens is not an "
       "integer)"},
      {"canned-refund", R"({"days":[{"date":"2026-01-15","cost":-100.0}]})",
       "tolvo-stats: host canned-refund: returned unparseable output (cost is negative)"},
      {"canned-model",
       R"({"days":[{"date":"2026-01-15","by_model":[{"model":"m","cache_read_tokens":-1}]}]})",
       "tolvo-stats: host canned-model: returned unparseable output (cache_read_tokens is "
       "negative)"},
      {"canned-far",
       R"({"days":[{"date":"0001-01-01","input_tokens":1,"total_tokens":1},)"
       R"({"date":"2026-01-15","input_tokens":40,"total_tokens":40},)"
       R"({"date":"9999-12-31","input_tokens":1,"total_tokens":1}]})",
       "tolvo-stats: host canned-far: 2 days outside the report left out"},
  };
  std::string list;
  for (const auto& c : cases) {
    write_file(bin.path() / ("answer-" + c.host), c.answer);
    list += (list.empty() ? "" : ",") + c.host;
  }
  const Outcome r =
      run({"daily", "--json", "--since", "2026-01-01", "--until", "2026-01-31", "--hosts", list});
  EXPECT_EQ(r.status, 3) << r.err;
  for (const auto& c : cases) EXPECT_THAT(r.err, HasSubstr(c.says));
  const Json j = Json::parse(r.out);
  ASSERT_EQ(j["daily"].size(), 1u) << j.dump();
  EXPECT_EQ(j["daily"][0]["date"], "2026-01-15");
  EXPECT_EQ(j["totals"]["input_tokens"], 40);
  EXPECT_EQ(j["totals"]["cost"], 0.0);
  EXPECT_EQ(j["totals"]["by_host"].size(), 2u);  // local and canned-far
}

// The daemon's bounds: the first 32 hosts, 8 at a time, and one line naming the rest.
TEST_F(StatsReports, HostsPastTheFirst32AreNamedAndAtMost8RunAtOnce) {
  std::string list;
  for (int i = 0; i < 40; ++i) list += (i ? ",tick" : "tick") + std::to_string(i);
  const Outcome r = run({"daily", "--hosts", list});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_THAT(r.err, HasSubstr("tolvo-stats: 8 hosts past the first 32 left out: tick32, tick33, "
                               "tick34, tick35, tick36, tick37, tick38, tick39\n"));
  EXPECT_EQ(calls().size(), 32u);
  const std::string events = testing::read_file(bin.path() / "events");
  EXPECT_LE(most_at_once(events), 8) << events;
  EXPECT_GE(most_at_once(events), 2) << events;
}

bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z';
}

// Ctrl-C (SIGINT) or SIGTERM while a host hangs: the ssh run, which sits in a session of its
// own out of the terminal's reach, ends with the program, and the program ends as interrupted.
TEST_F(StatsReports, AStopEndsTheSshRunsInFlight) {
  for (int sig : {SIGINT, SIGTERM}) {
    fs::remove(bin.path() / "pid-hanging");
    ChildProcess p(STATS, {"daily", "--hosts", "hanging"},
                   {{"PATH", bin.str() + ":" + std::string(std::getenv("PATH"))},
                    {"HOME", home.str()},
                    {"XDG_CONFIG_HOME", (home.path() / "config").string()}});
    pid_t ssh = 0;
    for (int i = 0; i < 3000 && ssh == 0; ++i) {
      std::ifstream in(bin.path() / "pid-hanging");
      if (!(in >> ssh)) {
        ssh = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_GT(ssh, 0) << "the stand-in ssh never started";
    p.signal(sig);
    EXPECT_EQ(p.wait(std::chrono::seconds(30)), 130) << sig << ": " << p.err();
    bool gone = false;
    for (int i = 0; i < 1000 && !(gone = process_gone(ssh)); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(gone) << "signal " << sig << ": the ssh run " << ssh << " outlived tolvo-stats";
    if (!gone) ::kill(ssh, SIGKILL);
  }
}

// Whether the process holds a file below `dir` open (Linux's /proc/PID/fd).
bool holds_open_below(pid_t pid, const fs::path& dir) {
  std::error_code ec;
  const std::string prefix = dir.string() + "/";
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const fs::path target = fs::read_symlink(fd.path(), ec);
    if (!ec && target.string().rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Ctrl-C or SIGTERM while a report (or the raw totals) reads a large tree, on one thread and on
// eight: the scan ends, the program ends as interrupted by its own choice (not killed by the
// signal), and nothing is printed, neither a half report nor an error. The signal goes once
// the program holds a file of the tree open; a run whose scan ended first is made again over
// a tree twice as large.
TEST_F(StatsReports, AStopDuringTheScanEndsTheRunAndPrintsNothing) {
  std::string file;
  for (int l = 0; file.size() < (std::size_t{1} << 20); ++l) {
    char ts[32];
    std::snprintf(ts, sizeof ts, "2026-%02d-%02dT%02d:%02d:00Z", 1 + l % 12, 1 + l % 28, l % 24,
                  l % 60);
    file += line(ts, 1000 + l, 10 + l % 7);
  }
  int files = 0;
  auto grow_to = [&](int n) {
    for (; files < n; ++files)
      logs("local",
           "-home-me-big" + std::to_string(files % 8) + "/" + std::to_string(files) + ".jsonl",
           file);
  };
  struct Case {
    std::vector<std::string> args;
    const char* threads;
    int sig;
  };
  const Case cases[] = {
      {{"daily", "--json"}, "8", SIGINT},
      {{"session"}, "1", SIGINT},
      {{"monthly", "--breakdown"}, "8", SIGTERM},
      {{"--raw"}, "8", SIGINT},
      {{"--raw"}, "1", SIGTERM},
  };
  grow_to(32);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " on " + c.threads + " threads, signal " + std::to_string(c.sig));
    bool caught = false;
    for (int attempt = 0; attempt < 6 && !caught; ++attempt) {
      ChildProcess p(STATS, c.args,
                     {{"HOME", home.str()},
                      {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                      {"TZ", "UTC"},
                      {"TOLVO_SCAN_THREADS", c.threads}});
      bool reading = false;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!(reading = holds_open_below(p.pid(), projects("local"))) &&
             !p.wait(std::chrono::milliseconds(0))) {
        ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "no file of the tree was opened";
      }
      if (reading) p.signal(c.sig);
      const auto status = p.wait(std::chrono::seconds(60));
      ASSERT_TRUE(status) << "tolvo-stats did not end";
      if (!reading || !p.out().empty()) {
        // The scan ended before the signal came: a whole report (status 0, or the watcher's 130
        // once it was printed), and again over a larger tree.
        EXPECT_TRUE(*status == 0 || *status == 130) << *status << ": " << p.err();
        EXPECT_FALSE(p.exited_by_signal());
        ChildProcess whole(STATS, c.args,
                           {{"HOME", home.str()},
                            {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                            {"TZ", "UTC"}});
        EXPECT_EQ(whole.wait(std::chrono::seconds(60)), 0);
        EXPECT_EQ(p.out(), whole.out());
        grow_to(files * 2);
        continue;
      }
      caught = true;
      EXPECT_EQ(*status, 130) << p.err();
      EXPECT_FALSE(p.exited_by_signal());
      EXPECT_EQ(p.err(), "");
    }
    EXPECT_TRUE(caught) << "every scan ended before its signal, up to " << files << " files";
  }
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
