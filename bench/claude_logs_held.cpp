// What the log scan keeps in memory between polls: one scan of a tree with a scanner that stays
// alive, as the daemon's does, and the heap it still holds afterwards.
//
//   claude_logs_held DIR [--now EPOCH_SECONDS]
//
// Prints the files and counted lines kept, the heap in use before the scan, after it and after
// a second (unchanged) poll, and the process's peak resident memory. bench/many_logs.py makes
// the trees and divides by the number of files.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "logscan/claude_logs.h"

namespace {

// Bytes the allocator hands out now; -1 where it cannot say.
long long heap_in_use() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
  return static_cast<long long>(mallinfo2().uordblks);
#else
  return -1;
#endif
}

// The high-water mark of this program's memory. getrusage() would also count the process's
// before its exec (a Python parent's, for one).
long peak_rss_kb() {
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    long kb = -1;
    while (std::fgets(line, sizeof line, f)) {
      if (!std::strncmp(line, "VmHWM:", 6)) kb = std::strtol(line + 6, nullptr, 10);
    }
    std::fclose(f);
    if (kb >= 0) return kb;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [--now EPOCH_SECONDS]\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (int i = 2; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--now")) now = std::strtod(argv[i + 1], nullptr);
  }
  const long long before = heap_in_use();
  tolvo::LogScanner scanner;
  const tolvo::Aggregates agg = scanner.scan(dir, now);
  const long long after_scan = heap_in_use();
  scanner.scan(dir, now);
  const long long after_poll = heap_in_use();
  std::printf("files %zu\n", scanner.last_stats().files_seen);
  std::printf("lines %zu\n", scanner.last_stats().records);
  std::printf("tokens_today %lld\n", agg.tokens_today);
  std::printf("heap_before %lld\n", before);
  std::printf("heap_after_scan %lld\n", after_scan);
  std::printf("heap_after_poll %lld\n", after_poll);
  std::printf("peak_rss_kb %ld\n", peak_rss_kb());
  return 0;
}
