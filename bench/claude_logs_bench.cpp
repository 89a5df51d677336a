// Speed of the session-log scan: a full scan of a tree (as on the first poll) and the cost of a
// poll when nothing or little changed since the last one.
//
//   claude_logs_bench DIR [--now EPOCH_SECONDS] [--repeat N] [--polls N] [--byte-scans 0|1]
//                     [--threads 1,2,4,all]
//
// --byte-scans picks the line-splitting and escape-checking code: 0 portable, 1 AVX2 (default:
// the fastest the processor runs). --threads lists the thread counts of the full scan ("all":
// the scanner's own choice, one per core up to its cap); the polls run on the scanner's choice.
// Make a tree with claude_logs_gen first, with the same --now. The first pass warms the page
// cache and is not counted.

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "logscan/claude_logs.h"
#include "logscan/claude_logs_lines.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Processor time of this process: on a shared machine the wall clock also counts the time other
// programs held the processor.
double cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

long peak_rss_kb() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(
        stderr, "usage: %s DIR [--now EPOCH_SECONDS] [--repeat N] [--polls N] [--byte-scans 0|1]\n",
        argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  int repeat = 5, polls = 20;
  std::string thread_list = "1,2,4,all";
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--now"))
      now = std::strtod(argv[i + 1], nullptr);
    else if (!std::strcmp(argv[i], "--repeat"))
      repeat = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--polls"))
      polls = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "--threads"))
      thread_list = argv[i + 1];
  }
  repeat = std::max(repeat, 1);
  polls = std::max(polls, 0);
  std::vector<unsigned> thread_counts;  // 0: the scanner's own choice
  for (std::size_t at = 0; at <= thread_list.size();) {
    std::size_t comma = thread_list.find(',', at);
    if (comma == std::string::npos) comma = thread_list.size();
    const std::string item = thread_list.substr(at, comma - at);
    thread_counts.push_back(item == "all" ? 0u : static_cast<unsigned>(std::atoi(item.c_str())));
    at = comma + 1;
  }

  {
    tolvo::LogScanner warm;
    warm.scan(dir, now);
  }

  tolvo::Aggregates agg;
  for (unsigned threads : thread_counts) {
    std::vector<double> full, full_cpu;
    std::uint64_t bytes = 0;
    std::size_t files = 0, records = 0;
    unsigned used = 1;
    for (int i = 0; i < repeat; ++i) {
      tolvo::LogScanner scanner;
      if (threads > 0) scanner.use_threads(threads);
      auto t0 = std::chrono::steady_clock::now();
      const double c0 = cpu_seconds();
      agg = scanner.scan(dir, now);
      full_cpu.push_back(cpu_seconds() - c0);
      full.push_back(seconds_since(t0));
      bytes = scanner.last_stats().bytes_parsed;
      files = scanner.last_stats().files_seen;
      records = scanner.last_stats().records;
      used = scanner.last_stats().threads;
      if (threads == thread_counts.front() && i == 0)
        std::printf("parser kernel: %s\n", scanner.last_stats().parser);
    }
    const double best = *std::min_element(full.begin(), full.end());
    const double best_cpu = *std::min_element(full_cpu.begin(), full_cpu.end());
    std::printf("full scan on %u thread%s: %zu files, %.1f MB, %zu counted lines kept\n", used,
                used == 1 ? "" : "s", files, bytes / 1e6, records);
    std::printf("  wall clock: best %.3f s (%.2f GB/s), median %.3f s (%.2f GB/s) over %d runs\n",
                best, bytes / best / 1e9, median(full), bytes / median(full) / 1e9, repeat);
    std::printf("  processor time: best %.3f s (%.2f GB/s), median %.3f s (%.2f GB/s)\n", best_cpu,
                bytes / best_cpu / 1e9, median(full_cpu), bytes / median(full_cpu) / 1e9);
  }
  std::printf("result: cost today %.2f, week %.2f, tokens today %lld, sessions today %zu\n",
              agg.cost_today, agg.cost_week, agg.tokens_today, agg.sessions_today.size());

  tolvo::LogScanner poller;
  poller.scan(dir, now);
  std::vector<double> same, same_cpu, later, later_cpu;
  int reused = 0;
  for (int i = 0; i < polls; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_seconds();
    poller.scan(dir, now);
    same_cpu.push_back(cpu_seconds() - c0);
    same.push_back(seconds_since(t0));
  }
  // Polls a minute apart: when lines leave the week the totals are combined again.
  std::vector<double> kept_cpu, recombined_cpu;
  for (int i = 1; i <= polls; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_seconds();
    poller.scan(dir, now + 60.0 * i);
    const double cpu = cpu_seconds() - c0;
    later_cpu.push_back(cpu);
    later.push_back(seconds_since(t0));
    (poller.last_stats().reused_result ? kept_cpu : recombined_cpu).push_back(cpu);
    reused += poller.last_stats().reused_result ? 1 : 0;
  }
  if (polls == 0) {
    std::printf("peak resident memory: %.1f MB\n", peak_rss_kb() / 1024.0);
    return 0;
  }
  auto ms = [](const std::vector<double>& v) { return median(v) * 1e3; };
  auto max_ms = [](const std::vector<double>& v) {
    return *std::max_element(v.begin(), v.end()) * 1e3;
  };
  std::printf("steady poll, same time: median %.2f ms (processor %.2f ms), max %.2f ms\n", ms(same),
              ms(same_cpu), max_ms(same));
  std::printf(
      "steady poll, 60 s apart: median %.2f ms (processor %.2f ms), max %.2f ms; "
      "%d of %d reused the previous totals\n",
      ms(later), ms(later_cpu), max_ms(later), reused, polls);
  if (!recombined_cpu.empty())
    std::printf(
        "  of which recombined because lines left the week: processor median %.2f ms, max %.2f "
        "ms\n",
        ms(recombined_cpu), max_ms(recombined_cpu));

  // A poll right after Claude Code appended one response (four lines) to the newest log: the
  // new bytes are read and the totals combined again. The file is put back afterwards.
  std::string newest;
  auto newest_time = std::filesystem::file_time_type::min();
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".jsonl" &&
        e.last_write_time() > newest_time) {
      newest_time = e.last_write_time();
      newest = e.path().string();
    }
  }
  const double last_poll = now + 60.0 * polls;  // the clock never runs backwards
  if (!newest.empty()) {
    const auto original_size = std::filesystem::file_size(newest);
    std::vector<double> append, append_cpu;
    std::string response;
    for (int k = 0; k < 4; ++k) {
      response +=
          R"({"type":"assistant","timestamp":"2099-01-01T00:00:00.000Z","requestId":"req_bench",)"
          R"("sessionId":"bench","cwd":"/home/dev/src/bench","message":{"id":"msg_bench",)"
          R"("model":"claude-opus-4-5","content":[{"type":"text","text":")" +
          std::string(2500, 'x') +
          R"("}],"usage":{"input_tokens":5,"output_tokens":300,"cache_read_input_tokens":90000}}})"
          "\n";
    }
    for (int i = 0; i < polls; ++i) {
      {
        std::ofstream out(newest, std::ios::app | std::ios::binary);
        out << response;
      }
      auto t0 = std::chrono::steady_clock::now();
      const double c0 = cpu_seconds();
      poller.scan(dir, last_poll);
      append_cpu.push_back(cpu_seconds() - c0);
      append.push_back(seconds_since(t0));
      std::filesystem::resize_file(newest, original_size);
      std::filesystem::last_write_time(newest, newest_time);
      poller.scan(dir, last_poll);
    }
    std::printf(
        "poll after one appended response: median %.2f ms (processor %.2f ms), max %.2f ms\n",
        ms(append), ms(append_cpu), max_ms(append));
  }
  std::printf("peak resident memory: %.1f MB\n", peak_rss_kb() / 1024.0);
  return 0;
}
