/*
 * Reads the command line of the daily, monthly and session reports, builds the report from the
 * local logs and prints it as a table or JSON. While the local scan runs, a second thread asks the
 * ssh hosts for their days; it is joined before the results are merged. A stop signal is received
 * by one watcher thread, which shares a mutex-guarded state with the StopSpan objects to settle
 * which thread ends the program. stop_on_signals has to run before other threads start, and a span
 * is closed before the output is written.
 */
#include "report.h"

#include <QCoreApplication>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/app.h"
#include "core/events.h"
#include "core/excerpt.h"
#include "core/time.h"
#include "logscan/claude_logs.h"
#include "logscan/claude_reports.h"
#include "platform/stop_signals.h"
#include "platform_base/console.h"
#include "platform_base/paths.h"
#include "report_text/report_text.h"
#include "settings/config.h"
#include "sources/claude/remote_claude_logs.h"

namespace tolvo_stats {
namespace {

using namespace tolvo;

const char* const REPORT_USAGE =
    "usage: tolvo-stats daily|monthly|session [--since YYYY-MM-DD] [--until YYYY-MM-DD]\n"
    "                   [--breakdown] [--json] [--hosts [HOST,...]] [--dir DIR]\n"
    "                   [--now EPOCH_SECONDS]\n";

const char* const REPORT_HELP =
    "\n"
    "daily     one row per local day      monthly   one row per calendar month\n"
    "session   one row per conversation\n"
    "\n"
    "  --since, --until   first and last local day to include (default: all history)\n"
    "  --breakdown        a line per model under each row\n"
    "  --json             one JSON document instead of the table\n"
    "  --hosts [LIST]     add these ssh hosts (comma-separated; default: the settings'\n"
    "                     remote_claude_hosts); daily and monthly only\n"
    "  --dir DIR          the logs folder (default ~/.claude/projects)\n"
    "  --now SECONDS      end the report with the local day of this time\n"
    "\n"
    "Exit status: 0; 1 when a log line could not be read through; 2 for a bad command line\n"
    "or an unreadable folder; 3 when the report was printed but some host gave nothing.\n";

// Thrown for a bad command line, an unreadable folder or an empty host list, and turned into
// status 2 by run_report. It does not derive from std::exception, so a handler for that type would
// miss it.
struct Failure {
  std::string message;
};

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// Blank pieces vanish and repeated names stay: " a, ,b," gives "a" and "b". The result may be
// empty, which run_report refuses.
std::vector<std::string> split_hosts(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    std::string h =
        trim(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!h.empty()) out.push_back(h);
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

struct Options {
  ReportKind kind = ReportKind::DAILY;
  ReportRange range;
  bool breakdown = false;
  bool json = false;
  bool hosts = false;
  // Set only when a list was given. With `hosts` true and this unset, the hosts come from the
  // settings.
  std::optional<std::string> host_list;
  std::optional<std::string> dir;
  std::optional<double> now;
};

// Expects argv[1] to have passed is_report_command, since any word other than daily and monthly
// counts as session here. The first mistake throws Failure.
Options parse(int argc, char** argv) {
  Options o;
  const std::string word = argv[1];
  o.kind = word == "daily"     ? ReportKind::DAILY
           : word == "monthly" ? ReportKind::MONTHLY
                               : ReportKind::SESSION;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> value;
    if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    // Takes the text after "=" if there was one, else the next argument, and moves i past it. It
    // may therefore be called only once per option.
    auto need_value = [&]() -> std::string {
      if (value) return *value;
      if (i + 1 >= argc) throw Failure{"argument " + arg + ": expected one argument"};
      return argv[++i];
    };
    auto flag = [&] {
      if (value) throw Failure{"argument " + arg + ": takes no value"};
    };
    if (arg == "--since" || arg == "--until") {
      const std::string v = need_value();
      auto date = parse_report_date(v);
      if (!date)
        throw Failure{"argument " + arg + ": not a date of the years 1–9999 (YYYY-MM-DD): '" +
                      excerpt(v) + "'"};
      (arg == "--since" ? o.range.since : o.range.until) = date;
    } else if (arg == "--breakdown") {
      flag();
      o.breakdown = true;
    } else if (arg == "--json") {
      flag();
      o.json = true;
    } else if (arg == "--hosts") {
      o.hosts = true;
      if (value) {
        o.host_list = *value;
      } else if (i + 1 < argc && argv[i + 1][0] != '-') {
        o.host_list = argv[++i];
      }
    } else if (arg == "--dir") {
      o.dir = need_value();
    } else if (arg == "--now") {
      std::string error;
      o.now = parse_now(need_value(), error);
      if (!o.now) throw Failure{"argument --now: " + error};
    } else {
      throw Failure{"unrecognized argument: " + std::string(argv[i])};
    }
  }
  // The dates are compared as text, which gives calendar order for the form YYYY-MM-DD. Equal
  // dates are allowed and mean one day.
  if (o.range.since && o.range.until && *o.range.since > *o.range.until)
    throw Failure{"--since " + *o.range.since + " is after --until " + *o.range.until};
  if (o.hosts && o.kind == ReportKind::SESSION)
    throw Failure{"--hosts adds machines to daily and monthly reports only"};
  return o;
}

// Opening the folder once up front makes an unreadable one end with status 2 and a plain message,
// before any host is asked.
void check_folder(const std::string& dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(tolvo::path_from_utf8(dir), ec);
  if (ec) throw Failure{"cannot read the folder " + dir + ": " + ec.message()};
}

// "Reading the logs… N files" on a terminal, once the scan has taken more than a second.
class Progress {
 public:
  Progress() : on_(stderr_is_terminal()), start_(std::chrono::steady_clock::now()) {}
  // Wipes the line on every way out of the scan, so that later messages on stderr start on a clean
  // line.
  ~Progress() { clear(); }
  void files(std::size_t n) {
    if (!on_) return;
    const auto t = std::chrono::steady_clock::now();
    // Quiet for the first second, then at most one update per 200 ms, however often the scan
    // reports.
    if (t - start_ < std::chrono::seconds(1) || t - shown_ < std::chrono::milliseconds(200)) return;
    shown_ = t;
    const int written = std::fprintf(stderr, "\rReading the logs… %zu files", n);
    // Counts bytes, of which the ellipsis has three, so the width is at least the columns used.
    // The widest line so far is kept so that clear() covers it whole.
    if (written > 0) width_ = std::max<std::size_t>(width_, static_cast<std::size_t>(written));
    std::fflush(stderr);
    visible_ = true;
  }
  void clear() {
    if (!visible_) return;
    // Spaces rather than an escape sequence: every console understands them.
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(width_), "");
    std::fflush(stderr);
    visible_ = false;
  }

 private:
  bool on_;
  bool visible_ = false;
  std::size_t width_ = 0;
  std::chrono::steady_clock::time_point start_, shown_{};
};

// The program's stop: set by the watcher of stop_on_signals, watched by every ssh run.
Event& stop_event() {
  static Event stop;
  return stop;
}

// Set while no fan-out runs: the watcher waits for it before the program ends, so that no ssh
// run outlives the program.
Event& hosts_idle() {
  static struct Idle {
    // Starts out set, because no hosts are being asked at the beginning; otherwise a stop during a
    // purely local report would sit out the whole grace period.
    Idle() { event.set(); }
    Event event;
  } idle;
  return idle.event;
}

// Long enough for a fan-out to kill its runs and collect them (the runner allows 2 s a run).
constexpr double STOP_GRACE_S = 5.0;

// Who ends the program after a stop: the thread of an open StopSpan, or else the watcher.
struct StopState {
  std::mutex mutex;
  int spans = 0;
  bool stop_came = false;
  bool watcher_ends = false;
};

StopState& stop_state() {
  static StopState state;
  return state;
}

int error_line(const std::string& message) {
  std::fprintf(stderr, "tolvo-stats: error: %s\n", message.c_str());
  return 2;
}

}  // namespace

std::optional<double> parse_now(const std::string& value, std::string& error) {
  char* end = nullptr;
  // strtod reports overflow only through errno and never resets it, so an older value has to be
  // cleared first.
  errno = 0;
  const double t = std::strtod(value.c_str(), &end);
  // "12x" fails because the end pointer stops at "x", and "nan" and "inf" fail because they are
  // not finite.
  if (value.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(t)) {
    error = "invalid value: '" + excerpt(value) + "'";
    return std::nullopt;
  }
  if (!report_date_of(t)) {
    error = "outside the years 1–9999: '" + excerpt(value) + "'";
    return std::nullopt;
  }
  return t;
}

// Call it once, before any other thread exists: the signals are blocked here so that the watcher
// can wait for them, and threads started later inherit the blocking.
void stop_on_signals() {
  block_stop_signals();
  watch_stop_event(&stop_event());
  std::thread([] {
    if (!wait_for_stop_signal()) return;
    StopState& st = stop_state();
    bool ends_here = false;
    {
      // Told before the stop is set: whoever sees the stop finds it here.
      std::lock_guard<std::mutex> lock(st.mutex);
      st.stop_came = true;
      // With a span open the count is above zero, and the thread that holds it finishes the
      // program after joining its own threads.
      st.watcher_ends = ends_here = st.spans == 0;
    }
    stop_event().set();
    if (!ends_here) return;  // the span's thread ends the program
    // Outside a span nothing looks at the stop in time (a write to a full pipe, say): the program
    // ends here, and only here, without its threads being joined.
    hosts_idle().wait_for(STOP_GRACE_S);
    // _Exit flushes no stdio buffers and runs no destructors, so stderr is flushed by hand and
    // unwritten stdout is given up.
    std::fflush(stderr);
    std::_Exit(STOPPED_STATUS);
  }).detach();
}

StopSpan::StopSpan() {
  std::lock_guard<std::mutex> lock(stop_state().mutex);
  ++stop_state().spans;
}

StopSpan::~StopSpan() {
  close();
}

// May be called repeatedly: open_ keeps the count from going down twice when the destructor
// follows an explicit call. The count and stop_came are handled under one lock, so a stop either
// finds the span open or is reported here.
bool StopSpan::close() {
  StopState& st = stop_state();
  std::lock_guard<std::mutex> lock(st.mutex);
  if (open_) --st.spans;
  open_ = false;
  return st.stop_came;
}

// When the watcher has taken over, this waits on an event that nobody sets. Its 10 seconds are
// twice the watcher's own limit of 5, so the watcher's exit comes first.
int stopped_status() {
  bool watcher_ends = false;
  {
    std::lock_guard<std::mutex> lock(stop_state().mutex);
    watcher_ends = stop_state().watcher_ends;
  }
  // The watcher's end comes first; a return from here would run the program's exit under it.
  if (watcher_ends) Event().wait_for(2 * STOP_GRACE_S);
  return STOPPED_STATUS;
}

std::string version_line() {
  return std::string("tolvo-stats ") + VERSION;
}

bool is_report_command(const char* word) {
  const std::string w = word;
  return w == "daily" || w == "monthly" || w == "session";
}

int run_report(int argc, char** argv) {
  // Help is looked for before parsing, so it wins over mistakes elsewhere: "daily --since --help"
  // prints the help.
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::fputs(REPORT_USAGE, stdout);
      std::fputs(REPORT_HELP, stdout);
      std::printf("\nOf a longer list only the first %zu hosts are asked, %zu at a time.\n",
                  remote_claude_logs::MAX_HOSTS, remote_claude_logs::MAX_PARALLEL_SSH);
      return 0;
    }
  }
  Options o;
  std::vector<std::string> hosts;
  std::string dir;
  try {
    o = parse(argc, argv);
    // An explicit --until has priority; --now only fills the gap.
    if (o.now && !o.range.until) o.range.until = report_date_of(*o.now);
    dir = o.dir ? *o.dir : default_claude_dir();
    check_folder(dir);
    if (o.hosts) {
      hosts = o.host_list ? split_hosts(*o.host_list) : configured_remote_hosts();
      if (hosts.empty())
        throw Failure{o.host_list ? "--hosts: no host in the list"
                                  : "--hosts: remote_claude_hosts in the settings is empty"};
    }
  } catch (const Failure& f) {
    return error_line(f.message);
  }

  std::optional<QCoreApplication> app;
  // Qt keeps references to argc and argv for as long as the application object lives, so they must
  // not be temporaries. The object is made only when hosts are asked, before the thread that asks
  // them, and outside the try block, so it outlives that thread.
  static int qt_argc = 1;
  static char qt_arg0[] = "tolvo-stats";
  static char* qt_argv[] = {qt_arg0, nullptr};
  if (!hosts.empty() && !QCoreApplication::instance()) app.emplace(qt_argc, qt_argv);

  try {
    // Until the report is made, a stop ends it here (with the ssh runs and the scan's threads
    // joined) rather than in the watcher.
    StopSpan span;
    // The hosts work while the local logs are read.
    std::vector<remote_claude_logs::HostDaysResult> remote;
    // An exception that left the thread's function would terminate the program, so it is carried
    // over and rethrown after the join.
    std::exception_ptr remote_error;
    std::optional<std::thread> fan_out;
    bool some_failed = false;
    if (hosts.size() > remote_claude_logs::MAX_HOSTS) {
      std::fprintf(stderr, "tolvo-stats: %s\n", remote_claude_logs::hosts_left_out(hosts).c_str());
      // Leaving hosts out counts like a host that gave nothing: the report is printed, but the
      // status is 3.
      some_failed = true;
    }
    if (!hosts.empty()) {
      // Cleared before the thread starts; done inside it, the watcher could see "idle" in between
      // and end the program too early. The thread sets it again on success and on failure alike.
      hosts_idle().clear();
      fan_out.emplace([&] {
        try {
          // The thread fills `remote` by reference, so nothing else may touch it until the join.
          remote = remote_claude_logs::fetch_days(hosts, o.range.since, o.range.until);
        } catch (...) {
          remote_error = std::current_exception();
        }
        hosts_idle().set();
      });
    }
    Report report;
    bool scan_stopped = false;
    {
      Progress progress;
      try {
        report = build_report(
            dir, o.kind, o.range, [&](std::size_t n) { progress.files(n); }, &stop_requested);
      } catch (const LogScanStopped&) {
        scan_stopped = true;
      } catch (...) {
        progress.clear();
        // Destroying a thread that is still joinable terminates the program, so it is joined
        // before the exception goes on.
        if (fan_out) fan_out->join();
        throw;
      }
    }
    if (fan_out) fan_out->join();
    // A stop outranks a host error, which is looked at only further down. Closing the span here
    // leaves a stop during the printing to the watcher.
    if (span.close() || scan_stopped) return stopped_status();
    for (const std::string& note : report.left_out)
      std::fprintf(stderr, "tolvo-stats: %s\n", excerpt(note, EXCERPT_CHARS * 2).c_str());
    // The optional still holds its thread object after the join, so this asks whether any hosts
    // were queried.
    if (fan_out) {
      if (remote_error) std::rethrow_exception(remote_error);
      std::vector<std::pair<std::string, HostDays>> answered;
      for (auto& r : remote) {
        if (r.days) {
          // A host answers for the days it was asked about, and no others.
          if (const std::size_t n = drop_days_outside(*r.days, o.range)) {
            std::fprintf(stderr, "tolvo-stats: host %s: %zu %s outside the report left out\n",
                         excerpt(r.host).c_str(), n, n == 1 ? "day" : "days");
          }
          answered.emplace_back(r.host, std::move(*r.days));
        } else {
          some_failed = true;
          std::fprintf(stderr, "tolvo-stats: host %s: %s (left out of the totals)\n",
                       excerpt(r.host).c_str(), r.failure.c_str());
        }
      }
      // Yields the hosts whose sums did not fit; the totals stand without them.
      for (const std::string& host : add_hosts(report, answered)) {
        some_failed = true;
        std::fprintf(stderr,
                     "tolvo-stats: host %s: token sum out of range (left out of the totals)\n",
                     excerpt(host).c_str());
      }
    }
    const std::string out = o.json ? dump_script_json(report_json(report, o.breakdown))
                                   : report_table(report, o.breakdown);
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Lost output gives 1 even if hosts failed too, since 3 promises a printed report.
    if (std::fflush(stdout) != 0) return 1;
    return some_failed ? 3 : 0;
  } catch (const std::exception& e) {
    // The message may quote a path or a text from the logs.
    std::fprintf(stderr, "tolvo-stats: %s\n", excerpt(e.what(), 2 * EXCERPT_CHARS).c_str());
    return 1;
  }
}

}  // namespace tolvo_stats
