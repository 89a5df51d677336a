// The log scan on a pool of threads gives the bytes of the scan on one thread: every report and
// the raw totals, over the shared vector cases and over a generated history of many files
// (responses repeated within and across files, lines around a midnight and a clock change, local
// times without an offset, files longer than a read chunk). A stop ends the pool, a file that
// cannot be read fails as on one thread, and a poll of appended lines wakes no thread.

#include <gtest/gtest.h>
#ifdef __linux__
#include <sched.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "claude_logs_support.h"
#include "core/work_pool.h"
#include "logscan/claude_logs.h"
#include "logscan/claude_logs_pool.h"
#include "logscan/claude_reports.h"
#include "platform_base/processors.h"
#include "record/today.h"
#include "report_text/report_text.h"

namespace tolvo {
namespace {

using namespace testing_logs;

const char* const ZONE = "CET-1CEST,M3.5.0,M10.5.0/3";

std::string two(int v) {
  return (v < 10 ? "0" : "") + std::to_string(v);
}

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of an instant, or the local wall time without an offset.
std::string stamp(double t, bool local) {
  std::tm tm{};
  const auto secs = static_cast<std::time_t>(std::floor(t));
  if (local) {
    local_calendar(secs, tm);
  } else {
#ifdef _WIN32
    gmtime_s(&tm, &secs);
#else
    gmtime_r(&secs, &tm);
#endif
  }
  return std::to_string(tm.tm_year + 1900) + "-" + two(tm.tm_mon + 1) + "-" + two(tm.tm_mday) +
         "T" + two(tm.tm_hour) + ":" + two(tm.tm_min) + ":" + two(tm.tm_sec) + ".250" +
         (local ? "" : "Z");
}

// One line as Claude Code writes it: compact JSON, one response's usage.
std::string response_line(double t, bool local, const std::string& session, const std::string& cwd,
                          const std::string& model, const std::string& msg, const std::string& req,
                          long long in, long long out, long long write, long long read,
                          const std::string& cost = "") {
  std::string s = R"({"parentUuid":"p","isSidechain":false,"cwd":")" + cwd + R"(","sessionId":")" +
                  session + R"(","type":"assistant",)";
  if (!cost.empty()) s += R"("costUSD":)" + cost + ",";
  s += R"("message":{)";
  if (!msg.empty()) s += R"("id":")" + msg + R"(",)";
  s +=
      R"("model":")" + model +
      R"(","role":"assistant","content":[{"type":"text","text":"done"}],"usage":{"input_tokens":)" +
      std::to_string(in) + R"(,"cache_creation_input_tokens":)" + std::to_string(write) +
      R"(,"cache_read_input_tokens":)" + std::to_string(read) + R"(,"output_tokens":)" +
      std::to_string(out) + "}}";
  if (!req.empty()) s += R"(,"requestId":")" + req + '"';
  return s + R"(,"timestamp":")" + stamp(t, local) + R"("})" + "\n";
}

// A history of ~50 files in 6 project folders from August to the day after the clock change
// of 26 October 2025; returns the time to scan it at (10:00 local on 27 October).
double write_history(const fs::path& root) {
  long long noon_27 = 0;
  local_to_seconds(2025, 10, 27, 10, 0, 0, noon_27);
  const double now = static_cast<double>(noon_27);
  long long change = 0;  // 02:30 local on the day of the change, the first of the two
  local_to_seconds(2025, 10, 26, 2, 30, 0, change);
  long long midnight = 0;
  local_to_seconds(2025, 10, 24, 0, 0, 0, midnight);
  std::mt19937 rng(20251026);
  auto pick = [&](std::uint32_t n) { return static_cast<long long>(rng() % n); };
  const char* const models[] = {"claude-opus-4-1-20250805", "claude-sonnet-4-5-20250929",
                                "claude-haiku-4-5", "<synthetic>", "claude-3-5-sonnet"};
  std::vector<std::string> earlier;  // lines of files already written, for copies
  for (int f = 0; f < 50; ++f) {
    const std::string project = "proj-" + std::to_string(f % 6);
    const std::string folder = "-home-me-src-" + project;
    const std::string session = "5e55" + std::to_string(1000 + f) + "-0000-4000-8000-0000";
    const std::string cwd = "/home/me/src/" + project;
    const bool big = f == 17 || f == 40;
    const int responses = big ? 3200 : 40 + static_cast<int>(pick(120));
    double t = f < 20 ? now - 80 * 86400.0 + f * 3 * 86400.0 : now - 6 * 86400.0 + pick(5 * 86400);
    std::string text;
    for (int r = 0; r < responses; ++r) {
      if (f == 30 && r == 10) t = static_cast<double>(midnight) - 90;  // over a midnight
      if (f == 31 && r == 5) t = static_cast<double>(change) - 1800;   // over the change
      t += 20 + pick(f >= 30 && f <= 31 ? 60 : 900);
      if (t > now - 60) t = now - 60;
      const std::string model = models[pick(5)];
      const std::string msg =
          r % 9 == 4 ? "" : "msg_" + std::to_string(f) + "_" + std::to_string(r);
      const std::string req = msg.empty() ? "" : "req_" + std::to_string(f * 7919 + r);
      const bool local = f == 31 && r % 2 == 0;  // wall times, ambiguous in the repeated hour
      const std::string cost = r % 13 == 0 ? std::to_string(pick(900)) + ".125" : "";
      const int blocks = 1 + static_cast<int>(pick(3));  // one line per content block
      for (int b = 0; b < blocks; ++b) {
        text += response_line(t, local, session, cwd, model, msg, req, 3 + pick(5000),
                              b * 40 + pick(900), pick(20000), pick(200000), cost);
      }
      if (r % 31 == 7)
        text += R"({"type":"user","message":{"role":"user","content":"go on"}})"
                "\n";
      if (r % 97 == 50) text += "{\"type\":\"assistant\",\"timestamp\":\"2025-10-2\n";  // cut short
      // A file of the week long enough to be read ahead of its turn.
      if (f == 40)
        text += R"({"type":"user","message":{"content":")" + std::string(1200, 'x') + "\"}}\n";
    }
    // A resumed conversation starts with a copy of an earlier one's lines.
    if (f % 5 == 3 && !earlier.empty()) text = earlier[pick(earlier.size())] + text;
    const fs::path file = root / folder / (session + ".jsonl");
    write_file(file, text);
    set_mtime(file, t + 60);
    earlier.push_back(text.substr(0, std::min<std::size_t>(text.size(), 40000)));
    if (earlier.back().back() != '\n') earlier.back().erase(earlier.back().rfind('\n') + 1);
  }
  return now;
}

// Everything a run of tolvo-stats prints from the local logs: the raw totals and Today keys at
// `now`, and each report as table and JSON, with and without a range. An error is its text.
std::string every_output(const fs::path& root, double now) {
  std::string out;
  try {
    const Aggregates agg = aggregate(root.string(), now);
    out += dump_script_json(aggregate_to_dict(agg));
    out += dump_script_json(record_json(today_fields(to_payload_fields(agg))));
  } catch (const std::exception& e) {
    out += std::string("raw: ") + e.what() + "\n";
  }
  const std::optional<std::string> today = report_date_of(now);
  for (const ReportRange& range : {ReportRange{}, ReportRange{std::string("2025-10-20"), today}}) {
    for (ReportKind kind : {ReportKind::DAILY, ReportKind::MONTHLY, ReportKind::SESSION}) {
      try {
        const Report r = build_report(root.string(), kind, range);
        out += report_table(r, true) + report_json(r, true).dump(2) + "\n";
        for (const std::string& note : r.left_out) out += note + "\n";
      } catch (const std::exception& e) {
        out += std::string("report: ") + e.what() + "\n";
      }
    }
  }
  return out;
}

// What `run` gives with TOLVO_SCAN_THREADS set to `threads`.
template <typename Run>
auto on_threads(const char* threads, const Run& run) {
  testing::ScopedEnv env("TOLVO_SCAN_THREADS", threads);
  return run();
}

TEST(ScanThreads, EveryVectorCaseGivesTheSameBytesOnOneAndOnEightThreads) {
  for (const std::string& name : case_names()) {
    SCOPED_TRACE(name);
    TempDir tmp;
    const fs::path root = tmp.path() / "projects";
    const Json meta = prepare_case(name, root);
    Zone zone(meta["tz"].get<std::string>());
    const double now = meta["now"].get<double>();
    const std::string one = on_threads("1", [&] { return every_output(root, now); });
    EXPECT_EQ(on_threads("8", [&] { return every_output(root, now); }), one);
  }
}

TEST(ScanThreads, AGeneratedHistoryGivesTheSameBytesOnOneAndOnEightThreads) {
  Zone zone(ZONE);
  TempDir tmp;
  const fs::path root = tmp.path() / "projects";
  const double now = write_history(root);
  ASSERT_GE(fs::file_size(root / "-home-me-src-proj-4" / "5e551040-0000-4000-8000-0000.jsonl"),
            std::uintmax_t{4} << 20);
  const std::string one = on_threads("1", [&] { return every_output(root, now); });
  ASSERT_NE(one.find("\"sessions\""), std::string::npos) << one.substr(0, 2000);
  EXPECT_EQ(on_threads("8", [&] { return every_output(root, now); }), one);
  EXPECT_EQ(on_threads("3", [&] { return every_output(root, now); }), one);

  // The same through one scanner: its threads are those asked for, and a poll that reads what
  // was appended to a known file reads it on the calling thread.
  LogScanner scanner;
  scanner.use_threads(8);
  const Aggregates first = scanner.scan(root.string(), now);
  EXPECT_EQ(scanner.last_stats().threads, 8u);
  EXPECT_EQ(first, on_threads("1", [&] { return aggregate(root.string(), now); }));
  const fs::path grown = root / "-home-me-src-proj-1" / "5e551031-0000-4000-8000-0000.jsonl";
  write_file(grown,
             response_line(now - 30, false, "grown", "/home/me/src/proj-1", "claude-opus-4-1",
                           "msg_new", "req_new", 11, 22, 33, 44),
             std::ios::app);
  const Aggregates steady = scanner.scan(root.string(), now);
  EXPECT_EQ(scanner.last_stats().threads, 1u);
  EXPECT_EQ(scanner.last_stats().files_parsed, 1u);
  EXPECT_EQ(steady, on_threads("1", [&] { return aggregate(root.string(), now); }));
  EXPECT_EQ(steady.input_today, first.input_today + 11);
}

// The files a report reads, wherever they lie: beside the project folders, in them, in folders
// below those, behind a link to a file (not on Windows); not behind a link to a folder, nor
// under another name.
// The folders below the root are listed on the pass's threads.
TEST(ScanThreads, AReportFindsTheSameFilesOnOneAndOnEightThreads) {
  Zone zone("UTC");
  TempDir tmp;
  const fs::path root = tmp.path() / "projects";
  const double t = 1.78e9;
  auto add = [&](const std::string& rel, const std::string& session) {
    write_file(root / rel, response_line(t, false, session, "/home/me/p", "claude-opus-4-5", "", "",
                                         1, 0, 0, 0));
  };
  add("top.jsonl", "top");
  for (int p = 0; p < 12; ++p)
    add("-home-me-p" + std::to_string(p) + "/a.jsonl", "p" + std::to_string(p));
  add("-home-me-p3/sub/deeper/b.jsonl", "deep");
  add("-home-me-p4/c.jsonl.bak", "not a log");
  add("elsewhere/linked.jsonl", "linked");
  const std::vector<std::string> want = {"deep", "linked", "p0", "p1", "p10", "p11", "p2", "p3",
                                         "p4",   "p5",     "p6", "p7", "p8",  "p9",  "top"};
  long long want_lines = 15;
#ifndef _WIN32  // links on Windows need a privilege
  fs::create_directory_symlink(root / "-home-me-p5", root / "-home-me-link");
  fs::create_symlink(root / "elsewhere" / "linked.jsonl", root / "-home-me-p6" / "link.jsonl");
  want_lines = 16;  // "linked" twice: in its folder and behind the link
#endif
  for (const char* threads : {"1", "8"}) {
    SCOPED_TRACE(threads);
    const Report r = on_threads(
        threads, [&] { return build_report(root.string(), ReportKind::SESSION, ReportRange{}); });
    std::vector<std::string> sessions;
    long long lines = 0;
    for (const ReportRow& row : r.rows) {
      sessions.push_back(row.key);
      lines += row.totals.input;
    }
    std::sort(sessions.begin(), sessions.end());
    EXPECT_EQ(sessions, want);
    EXPECT_EQ(lines, want_lines);
  }
}

// A file that opens and cannot be read (a link to a process's own memory, whose first page
// is not mapped, answers every read with EIO) in the middle of the tree: the run fails with the
// error of one thread, after the same lines were handed on.
TEST(ScanThreads, AFileThatCannotBeReadFailsAsOnOneThread) {
#ifndef __linux__
  GTEST_SKIP() << "needs Linux's /proc/self/mem";
#else
  Zone zone(ZONE);
  TempDir tmp;
  const fs::path root = tmp.path() / "projects";
  const double now = write_history(root);
  const fs::path broken = root / "-home-me-src-proj-2" / "5e551026-broken.jsonl";
  auto run = [&](unsigned threads, bool each_line) {
    fs::create_symlink("/proc/self/mem", broken);
    std::string out;
    LogScanner scanner;
    scanner.use_threads(threads);
    try {
      if (each_line) {
        scanner.each_line(root.string(), [&](const LoggedUsage& u) {
          out += std::string(u.file) + " " + std::to_string(u.total) + "\n";
        });
      } else {
        out += dump_script_json(aggregate_to_dict(scanner.scan(root.string(), now)));
      }
      out += "no error";
    } catch (const std::system_error& e) {
      out += e.what();
    }
    fs::remove(broken);
    // What the scanner kept is whole: without the file it gives a fresh scan's result.
    EXPECT_EQ(scanner.scan(root.string(), now), aggregate(root.string(), now));
    return out;
  };
  for (bool each_line : {true, false}) {
    SCOPED_TRACE(each_line ? "each_line" : "scan");
    const std::string one = run(1, each_line);
    EXPECT_NE(one.find("cannot read " + broken.string()), std::string::npos)
        << one.substr(one.size() > 300 ? one.size() - 300 : 0);
    if (each_line) {
      EXPECT_GT(std::count(one.begin(), one.end(), '\n'), 1000) << "lines before it";
    }
    EXPECT_EQ(run(8, each_line), one);
  }
#endif
}

// A stop while the files are read ends the run with LogScanStopped, every thread joined (the
// run returns; ThreadSanitizer sees no thread left touching its state), and the scanner's next
// scan is whole.
TEST(ScanThreads, AStopEndsTheRunAndItsThreads) {
  Zone zone(ZONE);
  TempDir tmp;
  const fs::path root = tmp.path() / "projects";
  const double now = write_history(root);
  const Aggregates fresh = aggregate(root.string(), now);
  for (unsigned threads : {1u, 8u}) {
    for (bool each_line : {true, false}) {
      SCOPED_TRACE(std::to_string(threads) + (each_line ? " each_line" : " scan"));
      LogScanner scanner;
      scanner.use_threads(threads);
      std::atomic<bool> stop{false};
      std::atomic<int> opened{0};
      scanner.stop_when([&] { return stop.load(); });
      scanner.before_open_for_testing([&](const std::string&) {
        if (++opened == 5) stop = true;
      });
      std::atomic<std::size_t> lines{0};
      EXPECT_THROW(each_line
                       ? scanner.each_line(root.string(), [&](const LoggedUsage&) { ++lines; })
                       : static_cast<void>(scanner.scan(root.string(), now)),
                   LogScanStopped);
      EXPECT_LT(opened.load(), 50);
      stop = false;
      EXPECT_EQ(scanner.scan(root.string(), now), fresh);
    }
  }
}

// The hand-over under pressure: room for three batches' weight, two batches for the file being
// taken, four workers and files of none to seven batches of one to 201 lines (weighing one to
// four). Every batch arrives once, file after file in order, and the workers that waited for
// room all go on (a lost wake-up, or room counted back wrong, hangs the test).
TEST(ScanThreads, TheHandOverGivesEveryBatchInOrderWhenRoomIsShort) {
  using namespace claude_logs_internal;
  constexpr std::size_t FILES = 60;
  auto batches_of = [](std::size_t file) { return (file * 5 + file / 7) % 8; };
  auto lines_of = [](std::size_t file, std::size_t k) { return 1 + (file + k) % 3 * 100; };
  ASSERT_EQ(weight_of(lines_of(0, 2)), 4u);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    BatchHandOver hand(FILES, 3, 2);
    WorkPool pool(FILES, 4, [&](std::size_t file, unsigned) {
      for (std::size_t k = 0; k < batches_of(file); ++k) {
        Batch b;
        Rec r;
        r.ts = static_cast<double>(file * 100 + k);
        r.session = b.strings.id("file " + std::to_string(file));
        b.recs.assign(lines_of(file, k), r);
        hand.put(file, std::move(b));
      }
      hand.finish(file);
    });
    std::string got, want;
    for (std::size_t file = 0; file < FILES; ++file) {
      for (std::size_t k = 0; k < batches_of(file); ++k)
        want += std::to_string(file * 100 + k) + " file " + std::to_string(file) + " x" +
                std::to_string(lines_of(file, k)) + "\n";
      Batch b;
      while (hand.take(file, b, {})) {
        ASSERT_FALSE(b.recs.empty());
        const Rec& r = b.recs.front();
        const bool alike = std::all_of(b.recs.begin(), b.recs.end(), [&](const Rec& x) {
          return x.ts == r.ts && x.session == r.session;
        });
        got += std::to_string(static_cast<long long>(r.ts)) + " " +
               std::string(b.strings.text(r.session)) + (alike ? " x" : " mixed x") +
               std::to_string(b.recs.size()) + "\n";
      }
    }
    pool.join();
    EXPECT_EQ(got, want);
    EXPECT_EQ(hand.queued(), 0u);
  }
}

// One thread per core up to the cap; TOLVO_SCAN_THREADS sets another count under the cap, and
// a value that is no count is passed over.
TEST(ScanThreads, TheThreadCountRule) {
  using claude_logs_internal::MAX_SCAN_THREADS;
  using claude_logs_internal::scan_threads_for;
  struct Case {
    unsigned cores;
    std::optional<std::string> env;
    unsigned want;
  };
  const Case cases[] = {
      {0, std::nullopt, 1},   {1, std::nullopt, 1},
      {15, std::nullopt, 15}, {64, std::nullopt, MAX_SCAN_THREADS},
      {15, "4", 4},           {1, "8", 8},
      {15, "1", 1},           {15, "0", 15},
      {15, "-2", 15},         {15, "4x", 15},
      {15, "", 15},           {15, "1000", MAX_SCAN_THREADS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cores) + " cores, " + c.env.value_or("(unset)"));
    EXPECT_EQ(scan_threads_for(c.cores, c.env), c.want);
  }
}

// The default follows the processors the program may run on, as `taskset` sets them: a thread
// kept to one, two, three or all of the processors it was given counts that many, and a scanner
// made there reads with that many threads, up to the cap.
TEST(ScanThreads, TheDefaultCountsTheProcessorsTheProgramMayRunOn) {
#ifndef __linux__
  GTEST_SKIP() << "needs Linux's affinity of a thread of its own";
#else
  cpu_set_t given;
  CPU_ZERO(&given);
  ASSERT_EQ(sched_getaffinity(0, sizeof given, &given), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &given)) cpus.push_back(c);
  }
  ASSERT_FALSE(cpus.empty());
  testing::ScopedEnv unset("TOLVO_SCAN_THREADS", std::nullopt);
  for (const std::size_t k : {std::size_t{1}, std::size_t{2}, std::size_t{3}, cpus.size()}) {
    if (k > cpus.size()) continue;
    SCOPED_TRACE(std::to_string(k) + " of " + std::to_string(cpus.size()) + " processors");
    // On a thread of its own: the test's other threads keep their processors.
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (std::size_t i = 0; i < k; ++i) CPU_SET(cpus[i], &set);
      ASSERT_EQ(sched_setaffinity(0, sizeof set, &set), 0);
      EXPECT_EQ(usable_processors(), k);
      EXPECT_EQ(claude_logs_internal::scan_threads(),
                std::min<std::size_t>(k, claude_logs_internal::MAX_SCAN_THREADS));
    }).join();
  }
#endif
}

}  // namespace
}  // namespace tolvo
