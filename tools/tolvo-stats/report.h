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

// From here on Ctrl-C, SIGINT and SIGTERM set the program's stop (tolvo::stop_requested), which
// ends the scan of the logs and kills the ssh runs in flight (each runs in a session of its
// own, out of reach of the terminal's signals); the program then ends with STOPPED_STATUS, from
// the thread of a StopSpan or else from a watcher of its own. Call it before any thread starts.
void stop_on_signals();

// The exit status of a run that a stop ended, as a shell expects after an interrupt.
inline constexpr int STOPPED_STATUS = 130;

// While a StopSpan lives, a stop leaves the end of the program to the thread that made it: the
// work inside the span watches tolvo::stop_requested() (the scan of the local logs, the ssh
// runs) and ends early, and that thread, once every thread of the work is joined, asks close()
// and returns stopped_status(). A stop outside every span (while the report is written, say)
// ends the program from the watcher, once the ssh runs are ended. One span at a time.
class StopSpan {
 public:
  StopSpan();
  ~StopSpan();
  StopSpan(const StopSpan&) = delete;
  StopSpan& operator=(const StopSpan&) = delete;

  // Leaves the span; true when a stop came before or during it.
  bool close();

 private:
  bool open_ = true;
};

// STOPPED_STATUS, returned once the watcher is not ending the program at the same time.
int stopped_status();

// "tolvo-stats 1.0.0"
std::string version_line();

}  // namespace tolvo_stats
