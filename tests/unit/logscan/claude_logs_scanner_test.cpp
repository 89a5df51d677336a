// The scanner that keeps per-file results between polls must give exactly what a fresh scan
// gives: after appends, partial lines, truncation, rewrites, replaced files, a new local day,
// lines and files leaving the week, files leaving and re-entering the window, and errors.

#include <gtest/gtest.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "claude_logs_support.h"
#include "fifo_wait.h"
#include "logscan/claude_logs.h"

namespace tolvo {
namespace {

using namespace testing_logs;

constexpr double NOW = 1750000000.0;  // 17:06:40 local on 2025-06-15
const char* const ZONE = "CET-1CEST,M3.5.0,M10.5.0/3";

std::string iso(double t) {
  const auto secs = static_cast<time_t>(std::floor(t));
  std::tm tm{};
#ifdef _WIN32
  gmtime_s(&tm, &secs);
#else
  gmtime_r(&secs, &tm);
#endif
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>((t - std::floor(t)) * 1000));
  return buf;
}

std::string assistant(double ts, long long input, const std::string& model = "claude-opus-4-1",
                      const std::string& pair = "", const std::string& session = "s1",
                      const std::string& cwd = "/home/me/proj") {
  std::string ids = pair.empty() ? "" : R"("requestId":"req_)" + pair + R"(",)";
  std::string msg_id = pair.empty() ? "" : R"("id":"msg_)" + pair + R"(",)";
  return R"({"type":"assistant","timestamp":")" + iso(ts) + R"(",)" + ids + R"("sessionId":")" +
         session + R"(","cwd":")" + cwd + R"(","message":{)" + msg_id + R"("model":")" + model +
         R"(","content":[{"type":"text","text":"ok"}],"usage":{"input_tokens":)" +
         std::to_string(input) + R"(,"output_tokens":7,"cache_read_input_tokens":100}}})";
}

// Compares a long-lived scanner with a fresh scan of the same folder at the same time.
class ScannerVsFresh : public ::testing::Test {
 protected:
  void SetUp() override { root_ = tmp_.path() / "projects"; }

  // Results (or error messages) of both scans, and the scanner's statistics.
  void expect_same(const std::string& step) {
    SCOPED_TRACE(step);
    std::string fresh, kept;
    try {
      fresh = dump_script_json(aggregate_to_dict(aggregate(root_.string(), now_)));
    } catch (const std::exception& e) {
      fresh = std::string("error: ") + e.what();
    }
    try {
      kept = dump_script_json(aggregate_to_dict(scanner_.scan(root_.string(), now_)));
    } catch (const std::exception& e) {
      kept = std::string("error: ") + e.what();
    }
    EXPECT_EQ(kept, fresh);
  }

  // Writes (or appends) and gives the file a new modification time, as a writer would.
  void write(const std::string& rel, const std::string& data, bool append = true) {
    write_file(root_ / rel, data, append ? std::ios::app : std::ios::trunc);
    touch(rel);
  }
  void touch(const std::string& rel, std::optional<double> when = std::nullopt) {
    file_clock_ += 0.001;
    set_mtime(root_ / rel, when ? *when : now_ - 30 + file_clock_);
  }

  Zone zone_{ZONE};
  TempDir tmp_;
  fs::path root_;
  double now_ = NOW;
  double file_clock_ = 0;
  LogScanner scanner_;
};

TEST_F(ScannerVsFresh, FollowsEveryKindOfChange) {
  const double today = NOW - 3600, yesterday = NOW - 86400, early = NOW - 6 * 86400 - 80000;
  write("-home-me-a/one.jsonl", assistant(early, 1) + "\n" +
                                    assistant(yesterday, 10, "claude-sonnet-4-5", "p1") + "\n" +
                                    assistant(today, 100, "claude-sonnet-4-5", "p2") + "\n");
  write("-home-me-b/two.jsonl", assistant(today + 5, 1000, "claude-haiku-4-5", "p2", "s2") + "\n");
  expect_same("first poll");

  scanner_.scan(root_.string(), now_);
  EXPECT_TRUE(scanner_.last_stats().reused_result);
  EXPECT_EQ(scanner_.last_stats().bytes_parsed, 0u) << "a poll without changes reads nothing";

  const std::string appended = assistant(today + 10, 10000, "claude-opus-4-5", "p3") + "\n";
  write("-home-me-a/one.jsonl", appended);
  expect_same("append");
  scanner_.scan(root_.string(), now_);
  write("-home-me-a/one.jsonl", assistant(today + 11, 3) + "\n");
  scanner_.scan(root_.string(), now_);
  EXPECT_EQ(scanner_.last_stats().files_parsed, 1u);
  EXPECT_LT(scanner_.last_stats().bytes_parsed, appended.size())
      << "only the appended line is read";

  const std::string half = assistant(today + 20, 100000, "claude-opus-4-5", "p4");
  write("-home-me-b/two.jsonl", half.substr(0, 40));
  expect_same("half-written line");
  write("-home-me-b/two.jsonl", half.substr(40));
  expect_same("line completed without its end");
  write("-home-me-b/two.jsonl", "\r");
  expect_same("ended by a carriage return");
  write("-home-me-b/two.jsonl", "\n" + assistant(today + 21, 7, "claude-opus-4-5", "p4") + "\n");
  expect_same("line feed after the carriage return, then the same response again");

  const std::string whole = read_file(root_ / "-home-me-a/one.jsonl");
  write("-home-me-a/one.jsonl", whole.substr(0, whole.size() / 2), false);
  expect_same("truncated");
  write("-home-me-a/one.jsonl", whole, false);
  expect_same("written out again");
  std::string changed = whole;
  changed.replace(changed.find("\"input_tokens\":10,"), 18, "\"input_tokens\":90,");
  write("-home-me-a/one.jsonl", changed, false);
  expect_same("an early line rewritten, same size");
  write("-home-me-a/one.jsonl", whole + assistant(today + 12, 4) + "\n", false);
  expect_same("an early line rewritten back, and a line more");

  write_file(root_ / "-home-me-a/next.tmp",
             assistant(today + 30, 5, "claude-sonnet-4", "p9") + "\n");
  fs::rename(root_ / "-home-me-a/next.tmp", root_ / "-home-me-a/one.jsonl");
  touch("-home-me-a/one.jsonl");
  expect_same("replaced by another file");

  write("-home-me-c/three.jsonl", assistant(early + 10, 50, "claude-opus-4-1", "p1") + "\n");
  expect_same("new file with an older copy of a response");

  touch("-home-me-c/three.jsonl", now_ - 8 * 86400);
  expect_same("modification time moved before the week");
  touch("-home-me-c/three.jsonl");
  expect_same("and back into it");

  now_ += 7 * 3600;  // past local midnight
  expect_same("a new local day");
  now_ += 86400 - 80000 + 100;  // the earliest line leaves the week
  expect_same("the earliest line left the week");
  now_ += 5 * 86400;  // every line but the future-free newest left the week; files too old
  expect_same("files left the window");

  now_ = NOW + 3600;
  write("-home-me-b/two.jsonl", R"({"type":"assistant","timestamp":")" + iso(now_ - 60) +
                                    R"(","message":"not an object"})" + "\n");
  expect_same("a malformed member ends both scans");
  fs::remove(root_ / "-home-me-b/two.jsonl");
  expect_same("and the file is gone");

#ifndef _WIN32  // permission bits restrict nothing on Windows
  if (::geteuid() != 0) {
    write("-home-me-d/locked.jsonl", assistant(now_ - 100, 77) + "\n");
    expect_same("readable");
    fs::permissions(root_ / "-home-me-d/locked.jsonl", fs::perms::none);
    expect_same("no longer readable: skipped by both");
    fs::permissions(root_ / "-home-me-d/locked.jsonl",
                    fs::perms::owner_read | fs::perms::owner_write);
    expect_same("readable again");
  }
#endif
}

TEST_F(ScannerVsFresh, RandomHistory) {
  std::mt19937 rng(20250615);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* models[] = {"claude-opus-4-1", "claude-sonnet-4-5", "claude-haiku-4-5", "x-model"};
  const char* files[] = {"-home-me-a/1.jsonl", "-home-me-a/2.jsonl", "-home-me-b/1.jsonl",
                         "-home-me-b/sub/3.jsonl", "-srv-c/4.jsonl"};
  auto some_line = [&]() -> std::string {
    const double ts = now_ - pick(8 * 86400) + pick(3600);
    switch (pick(12)) {
      case 0:
        return R"({"type":"user","timestamp":")" + iso(ts) + R"("})";
      case 1:
        return "{broken";
      case 2:
        return "";
      case 3:
        return R"({"type":"assistant","timestamp":")" + iso(ts) +
               R"(","message":{"usage":{"input_tokens":"many"}}})";  // an error while in the week
      default:
        return assistant(
            ts, 1 + pick(5000), models[pick(4)], pick(3) ? "r" + std::to_string(pick(40)) : "",
            "s" + std::to_string(pick(6)), pick(5) ? "/home/me/p" + std::to_string(pick(4)) : "/");
    }
  };
  for (int step = 0; step < 300; ++step) {
    const std::string rel = files[pick(5)];
    const bool exists = fs::exists(root_ / rel);
    switch (pick(10)) {
      case 0:
      case 1:
      case 2:
      case 3: {
        std::string lines;
        for (int k = pick(4); k >= 0; --k) lines += some_line() + (pick(6) ? "\n" : "\r\n");
        if (pick(5) == 0) lines += some_line().substr(0, 30);  // unfinished last line
        write(rel, lines);
        break;
      }
      case 4:
        if (exists) {
          const std::string data = read_file(root_ / rel);
          write(rel, data.substr(0, data.size() * pick(100) / 100), false);
        }
        break;
      case 5:
        if (exists && pick(2)) {
          fs::remove(root_ / rel);
        } else if (exists) {
          // Same length, one digit changed somewhere.
          std::string data = read_file(root_ / rel);
          const std::size_t at = data.find_first_of("123456789", data.size() * pick(100) / 100);
          if (at != std::string::npos)
            data[at] = data[at] == '9' ? '1' : static_cast<char>(data[at] + 1);
          write(rel, data, false);
        }
        break;
      case 6:
        if (exists) touch(rel, now_ - pick(9 * 86400));
        break;
      case 7:
        now_ += 60 * pick(600);
        break;
      case 8:
        now_ += 3600 * pick(30);
        break;
      default:
        break;  // a poll with nothing changed
    }
    expect_same("step " + std::to_string(step));
    if (HasFailure()) break;
  }
}

// An assistant line of exactly `size` bytes (without its end), padded in its text.
std::string line_of_size(std::size_t size, double ts, long long input) {
  const std::string start = R"({"type":"assistant","timestamp":")" + iso(ts) +
                            R"(","sessionId":"s1","message":{"model":"claude-opus-4-1",)"
                            R"("usage":{"input_tokens":)" +
                            std::to_string(input) + R"(},"content":[{"type":"text","text":")";
  const std::string end = R"("}]}})";
  return start + std::string(size - start.size() - end.size(), 'x') + end;
}

// Lines longer than MAX_LINE bytes do not count, wherever they stand, and the memory reading
// one took is given back afterwards. A line of exactly MAX_LINE bytes still counts.
TEST_F(ScannerVsFresh, OverlongLinesAreSkippedAndTheirMemoryGivenBack) {
  const double t = NOW - 3600;
  const std::size_t max = LogScanner::MAX_LINE;
  const std::string good1 = line_of_size(300, t, 1), good2 = line_of_size(300, t + 1, 10);
  const struct {
    const char* what;
    std::string data;
    long long input;
  } cases[] = {
      {"between good lines", good1 + "\n" + line_of_size(max + 1, t, 100) + "\n" + good2 + "\n",
       11},
      {"at the limit", good1 + "\n" + line_of_size(max, t, 100) + "\n" + good2 + "\n", 111},
      {"last and unfinished", good1 + "\n" + line_of_size(max + 1, t, 100), 1},
      {"ended by CR LF", line_of_size(2 * max, t, 100) + "\r\n" + good2 + "\n", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write("-home-me-a/long.jsonl", c.data, false);
    LogScanner scanner;
    const Aggregates agg = scanner.scan(root_.string(), now_);
    EXPECT_EQ(agg.input_today, c.input);
    // What ordinary lines need (a chunk of the file, a parser for a line) is a small part of
    // a long line; reading one must not leave that much behind.
    EXPECT_LT(scanner.last_stats().buffer_bytes, max / 4);
  }

  // Written in parts: a long line that is still being written, then finished.
  const std::string long_line = line_of_size(max + 100, t, 100);
  write("-home-me-a/long.jsonl", good1 + "\n" + long_line.substr(0, max / 2), false);
  expect_same("half of a long line");
  write("-home-me-a/long.jsonl", long_line.substr(max / 2));
  expect_same("the rest of it");
  write("-home-me-a/long.jsonl", "\n" + good2 + "\n");
  expect_same("its end and a good line");
  EXPECT_EQ(scanner_.scan(root_.string(), now_).input_today, 11);
}

// A log swapped for a FIFO after the folder was listed: the scan neither waits for a writer nor
// reads it, and counts the other files.
TEST_F(ScannerVsFresh, AFifoInPlaceOfALogIsPassedOver) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no FIFOs in its file system";
#else
  const double t = NOW - 3600;
  write("-home-me-a/x.jsonl", assistant(t, 5) + "\n");
  write("-home-me-a/y.jsonl", assistant(t, 7) + "\n");
  const fs::path swapped = root_ / "-home-me-a/x.jsonl";
  scanner_.before_open_for_testing([&](const std::string& path) {
    if (fs::path(path) != swapped) return;
    fs::remove(swapped);
    ASSERT_EQ(::mkfifo(swapped.c_str(), 0600), 0);
  });
  long long input_today = -1;
  EXPECT_TRUE(testing::finishes_without_a_writer(swapped, [&] {
    input_today = scanner_.scan(root_.string(), now_).input_today;
  })) << "the scan waited on the FIFO";
  EXPECT_EQ(input_today, 7);
#endif
}

// Bytes the allocator hands out now; 0 where it cannot say (another libc, or a sanitizer's
// allocator, which glibc does not see).
std::size_t heap_in_use() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  return mallinfo2().uordblks;
#else
  return 0;
#endif
}

// The scanner keeps an entry per log file between polls, so a tree of very many small logs
// (a conversation that got one answer leaves a one-line file) costs that entry many times.
// Counted in allocated bytes, which depend on the code alone, not on the machine's load.
TEST_F(ScannerVsFresh, ManySmallLogsCostUnderAKibibyteEachBetweenPolls) {
  constexpr int FILES = 4000;
  for (int i = 0; i < FILES; ++i) {
    char session[40];
    std::snprintf(session, sizeof session, "%08d-0000-4000-8000-%012d", i, i);
    const std::string pair = "01" + std::to_string(1000000000 + i) + "abcdefghijkl";
    write("-home-me-src-project-" + std::to_string(i / 500) + "/" + session + ".jsonl",
          assistant(NOW - 600, 3, "claude-sonnet-4-5", pair, session,
                    "/home/me/src/project-" + std::to_string(i / 500)) +
              "\n");
  }
  const std::size_t before = heap_in_use();
  auto scanner = std::make_unique<LogScanner>();
  const Aggregates agg = scanner->scan(root_.string(), now_);
  const std::size_t held = heap_in_use() - before;
  EXPECT_EQ(agg.sessions_today.size(), static_cast<std::size_t>(FILES));
  EXPECT_EQ(scanner->last_stats().records, static_cast<std::size_t>(FILES));
  if (before == 0) GTEST_SKIP() << "the allocator does not say what it holds";
  EXPECT_LT(held / FILES, 1024u) << held << " bytes held for " << FILES << " files";
}

}  // namespace
}  // namespace tolvo
