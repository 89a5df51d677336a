#pragma once

// tolvo-stats daily|monthly|session: reports over the whole history of the session logs.

#include <optional>
#include <string>

namespace tolvo_stats {

// True when argv[1] names a report; the report then runs with run_report.
bool is_report_command(const char* word);
// The exit status: 0, 1 (the logs could not be read through), 2 (bad command line or folder),
// 3 (printed, but some host gave nothing).
int run_report(int argc, char** argv);

// The value of --now: seconds since the epoch of an instant whose local date lies in the years
// 1–9999; nothing, with the reason in `error`, for any other text.
std::optional<double> parse_now(const std::string& value, std::string& error);

// From here on Ctrl-C, SIGINT and SIGTERM end the program through a watcher of its own, which
// first kills the ssh runs in flight (each runs in a session of its own, out of reach of the
// terminal's signals). Call it before any thread starts.
void stop_on_signals();

// "tolvo-stats 1.0.0"
std::string version_line();

}  // namespace tolvo_stats
