// The floor under a scan of the session logs: how fast the same files can merely be read, on
// N threads sharing them out as the scan's pool does (each takes the next file not yet begun),
// 1 MiB per read into a buffer of its own, nothing parsed.
//
//   claude_logs_read_floor DIR [--threads N] [--repeat N]
//
// Prints one line: files, bytes, the best wall clock of --repeat runs and its rate. The first
// run warms the page cache and is not counted.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform_base/processors.h"

namespace {

struct Run {
  double seconds = 0.0;
  unsigned long long bytes = 0;
};

Run read_all(const std::vector<std::string>& files, unsigned threads) {
  std::atomic<std::size_t> next{0};
  std::atomic<unsigned long long> total{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      std::vector<char> buf(std::size_t{1} << 20);
      unsigned long long mine = 0;
      for (std::size_t i = next++; i < files.size(); i = next++) {
        const int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        off_t at = 0;
        for (;;) {
          const ssize_t got = ::pread(fd, buf.data(), buf.size(), at);
          if (got <= 0) break;
          at += got;
        }
        mine += static_cast<unsigned long long>(at);
        ::close(fd);
      }
      total += mine;
    });
  }
  for (std::thread& t : pool) t.join();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
          total.load()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [--threads N] [--repeat N]\n", argv[0]);
    return 2;
  }
  unsigned threads = std::max(1u, tolvo::usable_processors());  // as many as the scan may use
  int repeat = 3;
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--threads")) threads = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--repeat")) repeat = std::max(1, std::atoi(argv[i + 1]));
  }
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(argv[1], ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".jsonl")
      files.push_back(it->path().string());
  }
  std::sort(files.begin(), files.end());  // the scan's order
  read_all(files, threads);
  Run best{1e300, 0};
  for (int r = 0; r < repeat; ++r) {
    const Run run = read_all(files, threads);
    if (run.seconds < best.seconds) best = run;
  }
  std::printf("read floor: %zu files, %.2f GB on %u threads: best %.3f s, %.2f GB/s\n",
              files.size(), best.bytes / 1e9, threads, best.seconds,
              best.bytes / best.seconds / 1e9);
  return 0;
}
