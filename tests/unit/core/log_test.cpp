#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "core/log.h"
#include "temp_env.h"

namespace tolvo {
namespace {

using testing::read_file;
using testing::TempDir;

// Standard output sent to a file for the life of the object, so the lines log() writes can be
// checked as a reader of the daemon's output would see them.
class CapturedStdout {
 public:
  explicit CapturedStdout(const std::filesystem::path& file) : path_(file) {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
#ifdef _WIN32
    // Bytes as written: the file stands in for a pipe, which Windows reads unconverted too.
    int fd = open(file.string().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_BINARY, 0600);
#else
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
#endif
    dup2(fd, STDOUT_FILENO);
    close(fd);
  }
  ~CapturedStdout() {
    restore();
  }
  std::string text() {
    restore();
    return read_file(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
  }
  std::filesystem::path path_;
  int saved_ = -1;
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Producer and sequence number of a "[HH:MM:SS] p<producer> n<seq> x…" line, or {-1, -1}.
std::pair<int, int> origin(const std::string& line) {
  int h, m, s, p, n, used = 0;
  if (line.size() < 11 || line[0] != '[' || line[3] != ':' || line[6] != ':' ||
      line.compare(9, 2, "] ") != 0) {
    return {-1, -1};
  }
  if (std::sscanf(line.c_str(), "[%2d:%2d:%2d] p%d n%d %n", &h, &m, &s, &p, &n, &used) != 5 ||
      used == 0) {
    return {-1, -1};
  }
  const std::string rest = line.substr(static_cast<std::size_t>(used));
  if (rest.empty() || rest.find_first_not_of('x') != std::string::npos) return {-1, -1};
  return {p, n};
}

class LogQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { drain_log_queue(LOG_QUEUE_CAPACITY); }
  void TearDown() override { drain_log_queue(LOG_QUEUE_CAPACITY); }
};

// Producers on several threads while the window's drain takes batches: every line reaches
// standard output whole and the window exactly once, each producer's lines in its own order.
TEST_F(LogQueueTest, ManyProducersAndADrainLoseNothing) {
  constexpr int PRODUCERS = 4;
  constexpr int LINES = 400;  // all of them fit the queue even if the drain falls behind
  static_assert(PRODUCERS * LINES <= static_cast<int>(LOG_QUEUE_CAPACITY));
  const std::string padding(120, 'x');  // long enough that a torn write would show

  TempDir dir;
  CapturedStdout out(dir.path() / "stdout");
  std::atomic<int> running{PRODUCERS};
  std::vector<std::string> drained;
  std::thread drain([&] {
    while (running.load() > 0) {
      for (auto& l : drain_log_queue(7)) drained.push_back(std::move(l));
      std::this_thread::yield();
    }
    for (auto& l : drain_log_queue(LOG_QUEUE_CAPACITY)) drained.push_back(std::move(l));
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < PRODUCERS; ++p) {
    producers.emplace_back([&, p] {
      for (int n = 0; n < LINES; ++n) {
        log("p" + std::to_string(p) + " n" + std::to_string(n) + " " + padding);
      }
      running.fetch_sub(1);
    });
  }
  for (auto& t : producers) t.join();
  drain.join();

  const std::vector<std::string> written = split_lines(out.text());
  const std::vector<std::string>* seen_by[] = {&drained, &written};
  for (const auto* seen : seen_by) {
    ASSERT_EQ(seen->size(), static_cast<std::size_t>(PRODUCERS * LINES));
    std::map<int, int> next;  // producer -> expected sequence number
    for (const auto& line : *seen) {
      auto [p, n] = origin(line);
      ASSERT_GE(p, 0) << "not one whole line: " << line;
      EXPECT_EQ(n, next[p]++) << "producer " << p << " out of order";
    }
  }
  EXPECT_EQ(log_queue_size(), 0u);
}

// What goes to standard output goes to the log file in the same order, from every thread: the
// time-stamped lines and the bracketed console lines alike; only the former reach the window.
// A failure the file reports is logged once as a line of its own, in both places.
TEST_F(LogQueueTest, TheLogFileGetsTheLinesOfStandardOutputInTheirOrder) {
  TempDir dir;
  std::vector<std::string> filed;  // written under the output lock: no lock of its own needed
  int failures_left = 1;
  set_log_file_sink([&](const std::string& line) -> std::optional<std::string> {
    filed.push_back(line);
    if (line.find("p1 n7 ") != std::string::npos && failures_left-- > 0)
      return std::string("Log file not written — disk full");
    return std::nullopt;
  });
  std::vector<std::string> written;
  {
    CapturedStdout out(dir.path() / "stdout");
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
      producers.emplace_back([p] {
        for (int n = 0; n < 50; ++n) {
          const std::string text = "p" + std::to_string(p) + " n" + std::to_string(n) + " x";
          if (n % 2) {
            console_line("[tray] " + text);
          } else {
            log(text);
          }
        }
      });
    }
    for (auto& t : producers) t.join();
    written = split_lines(out.text());
  }
  set_log_file_sink({});
  log("after the sink is gone");

  EXPECT_EQ(filed, written);
  EXPECT_EQ(filed.size(), 3u * 50u + 1u);  // every line and the failure once, not the last
  int notes = 0;
  for (const auto& line : filed)
    notes += line.find("] Log file not written — disk full") != std::string::npos;
  EXPECT_EQ(notes, 1);
  const std::vector<std::string> window = drain_log_queue(LOG_QUEUE_CAPACITY);
  EXPECT_EQ(window.size(), 3u * 25u + 1u + 1u);  // the even lines, the note, the last line
  for (const auto& line : window) EXPECT_EQ(line.find("[tray] "), std::string::npos) << line;
}

// A queue nobody drains keeps exactly its capacity, even with producers racing for the last
// places, and drops the rest.
TEST_F(LogQueueTest, AFullQueueDropsWithoutOvershooting) {
  constexpr int PRODUCERS = 4;
  constexpr int LINES = 1500;
  std::vector<std::thread> producers;
  for (int p = 0; p < PRODUCERS; ++p) {
    producers.emplace_back([p] {
      for (int n = 0; n < LINES; ++n) {
        log_line("[00:00:00] p" + std::to_string(p) + " n" + std::to_string(n) + " x");
      }
    });
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(log_queue_size(), LOG_QUEUE_CAPACITY);
  std::set<std::pair<int, int>> unique;
  std::map<int, int> last;
  for (const auto& line : drain_log_queue(2 * LOG_QUEUE_CAPACITY)) {
    auto [p, n] = origin(line);
    ASSERT_GE(p, 0) << line;
    EXPECT_TRUE(unique.insert({p, n}).second) << line;
    auto it = last.find(p);
    if (it != last.end()) {
      EXPECT_GT(n, it->second) << "producer " << p << " out of order";
    }
    last[p] = n;
  }
  EXPECT_EQ(unique.size(), LOG_QUEUE_CAPACITY);
  EXPECT_EQ(log_queue_size(), 0u);
}

// The window reads the status record while the links replace it: a snapshot never mixes the
// state of one call with the label of another.
TEST(StatusRecord, SnapshotsNeverMixTwoUpdates) {
  constexpr int UPDATES = 5000;
  const char* states[] = {"ok", "warn", "err", "idle"};
  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::thread writer([&] {
    while (started.load() < 2) std::this_thread::yield();
    for (int i = 0; i < UPDATES; ++i) {
      const std::string state = states[i % 4];
      set_status(state, state + " — update " + std::to_string(i));
    }
    done.store(true);
  });
  std::vector<std::thread> readers;
  std::atomic<int> torn{0};
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      started.fetch_add(1);
      while (!done.load()) {
        Status s = _snapshot_status();
        if (s.label.rfind(s.state + " — ", 0) != 0 && s.label != "Starting…") torn.fetch_add(1);
      }
    });
  }
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  Status last = _snapshot_status();
  EXPECT_EQ(last.state, states[(UPDATES - 1) % 4]);
  EXPECT_EQ(last.label, last.state + " — update " + std::to_string(UPDATES - 1));
}

}  // namespace
}  // namespace tolvo
