// tolvo-stats: today's Claude Code numbers from the local session logs, as the daemon computes
// them, printed exactly as the aggregation script prints them.
//
//   tolvo-stats [--raw] [--dir DIR] [--now EPOCH_SECONDS]
//   tolvo-stats daily|monthly|session [options]   (report.cpp)
//   tolvo-stats --version

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/excerpt.h"
#include "logscan/claude_logs.h"
#include "platform/stop_signals.h"
#include "platform_base/clock.h"
#include "platform_base/console.h"
#include "record/today.h"
#include "report.h"

namespace {

const char* const USAGE = "usage: tolvo-stats [--raw] [--dir DIR] [--now EPOCH_SECONDS]\n";

// Returns the status for a bad command line, so that a caller can print and leave in one
// statement.
int usage_error(const std::string& message) {
  std::fputs(USAGE, stderr);
  std::fprintf(stderr, "tolvo-stats: error: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Arguments as UTF-8 and output as bytes on every system (Windows hands out neither).
  std::vector<std::string> utf8_args = tolvo::utf8_arguments(argc, argv);
  // These pointers reach into the strings of utf8_args, which must stay alive and unchanged as
  // long as argv is used. No null pointer closes the list, so loops have to go by argc.
  std::vector<char*> utf8_argv;
  for (auto& a : utf8_args) utf8_argv.push_back(a.data());
  argc = static_cast<int>(utf8_argv.size());
  argv = utf8_argv.data();
  tolvo::binary_stdout();
  tolvo::utf8_console_output();    // redirected output stays the same bytes
  tolvo_stats::stop_on_signals();  // before any thread starts

  // Reports have their own parser and go first. Past the next check the first argument, if there
  // is one, begins with a dash; an empty argument is refused there as an unknown subcommand.
  if (argc > 1 && tolvo_stats::is_report_command(argv[1]))
    return tolvo_stats::run_report(argc, argv);
  if (argc > 1 && argv[1][0] != '-') {
    std::fprintf(stderr,
                 "tolvo-stats: error: unknown subcommand '%s' (daily, monthly or session)\n",
                 argv[1]);
    return 2;
  }
  bool raw = false;
  std::optional<std::string> dir;
  std::optional<double> now;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::string value;
    bool has_value = false;
    // Only the first "=" splits, so "--dir=/a=b" gives the folder "/a=b".
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      has_value = true;
    }
    if (arg == "-h" || arg == "--help") {
      std::fputs(USAGE, stdout);
      std::fputs(
          "       tolvo-stats daily|monthly|session [options]   (see tolvo-stats daily --help)\n"
          "       tolvo-stats --version\n"
          "\nPrints the Today keys (or with --raw the raw totals) of the Claude Code logs in\n"
          "DIR (default ~/.claude/projects) at EPOCH_SECONDS (default: now).\n"
          "\n"
          "Reports over the whole history of the logs:\n"
          "  daily     one row per local day\n"
          "  monthly   one row per calendar month\n"
          "  session   one row per conversation\n",
          stdout);
      return 0;
    }
    // With a value attached, as in "--version=1" or "--raw=1", the flag does not match and ends in
    // the error below.
    if (arg == "--version" && !has_value) {
      std::printf("%s\n", tolvo_stats::version_line().c_str());
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (arg == "--raw" && !has_value) {
      raw = true;
      continue;
    }
    if (arg == "--dir" || arg == "--now") {
      if (!has_value) {
        if (i + 1 >= argc) return usage_error("argument " + arg + ": expected one argument");
        // The next word is the value whatever it looks like: "--dir --raw" names a folder "--raw".
        value = argv[++i];
      }
      if (arg == "--dir") {
        dir = value;
      } else {
        std::string error;
        now = tolvo_stats::parse_now(value, error);
        if (!now) return usage_error("argument --now: " + error);
      }
      continue;
    }
    // Quotes argv[i] because arg may have lost its "=value" part by now.
    return usage_error("unrecognized arguments: " + std::string(argv[i]));
  }

  try {
    tolvo_stats::StopSpan span;  // a stop during the scan ends it, and the program here
    tolvo::LogScanner scanner;
    // The scanner asks this while it works and leaves by LogScanStopped, which keeps `scanned`
    // empty.
    scanner.stop_when(&tolvo::stop_requested);
    std::optional<tolvo::Aggregates> scanned;
    try {
      scanned = scanner.scan(dir ? *dir : tolvo::default_claude_dir(), now ? *now : tolvo::now());
    } catch (const tolvo::LogScanStopped&) {
    }
    // The span is closed before anything is printed. From then on a stop is the watcher's to carry
    // out, which matters when the output blocks on a full pipe. close() also tells of a stop that
    // came too late for the scan to notice.
    if (span.close() || !scanned) return tolvo_stats::stopped_status();
    const tolvo::Aggregates& agg = *scanned;
    // Notes go to stderr, so stdout holds the JSON and nothing else.
    for (const std::string& note : scanner.last_stats().left_out)
      std::fprintf(stderr, "tolvo-stats: %s\n",
                   tolvo::excerpt(note, 2 * tolvo::EXCERPT_CHARS).c_str());
    const std::string out = tolvo::dump_script_json(
        raw ? tolvo::aggregate_to_dict(agg)
            : tolvo::record_json(tolvo::today_fields(tolvo::to_payload_fields(agg))));
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Buffered output can fail as late as the flush, for example on a full disk, and a script must
    // not take that for success.
    return std::fflush(stdout) == 0 ? 0 : 1;
  } catch (const std::exception& e) {
    // The message may quote a path or a text from the logs.
    std::fprintf(stderr, "tolvo-stats: %s\n",
                 tolvo::excerpt(e.what(), 2 * tolvo::EXCERPT_CHARS).c_str());
    return 1;
  }
}
