#pragma once

// tolvo-stats daily|monthly|session: reports over the whole history of the session logs.

namespace tolvo_stats {

// True when argv[1] names a report; the report then runs with run_report.
bool is_report_command(const char* word);
// The exit status: 0, 1 (the logs could not be read through), 2 (bad command line or folder),
// 3 (printed, but some host gave nothing).
int run_report(int argc, char** argv);

}  // namespace tolvo_stats
