#include "sources/claude/remote_claude_logs.h"

#include <QThread>
#include <algorithm>
#include <condition_variable>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "core/excerpt.h"
#include "core/json_input.h"
#include "core/utf8.h"
#include "platform/process.h"
#include "platform_base/clock.h"
#include "platform_base/paths.h"
#include "sources/claude/remote_claude_logs_detail.h"

namespace tolvo::remote_claude_logs {
namespace {

void say(const LogFn& log, const std::string& line) {
  if (log) log(line);
}

std::string read_script(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::system_error(errno, std::generic_category(),
                            "cannot read the aggregation script " + path);
  }
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Text from bytes that may not be UTF-8, as Qt's decoder has always given it here: every byte
// of an invalid sequence becomes U+FFFD, and a leading byte order mark is dropped.
std::string decode_lossy(const std::string& bytes) {
  return repair_utf8(without_bom(bytes), Utf8Errors::ONE_PER_BYTE);
}

std::string last_line(const std::string& text) {
  std::string trimmed = strip(text);
  auto nl = trimmed.find_last_of("\r\n");
  return nl == std::string::npos ? trimmed : trimmed.substr(nl + 1);
}

// A host name is whatever the settings file holds: in a log line it is quoted as outside text,
// so that a name with a line break, terminal controls or 100 kB of text stays one short line.
std::string shown(const std::string& host) {
  return excerpt(host);
}

// Runs `job(i)` for every i below `count` on at most `parallel` threads of their own, each
// taking the next index in turn, so that a long list costs a queue rather than a thread per
// entry; each job's own time limits start with that job. `take(i)` runs on the calling thread,
// in the order the jobs finish. The first exception a job threw is thrown once all have ended.
void fan_out(std::size_t count, std::size_t parallel, const std::function<void(std::size_t)>& job,
             const std::function<void(std::size_t)>& take) {
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t next = 0;
  std::vector<std::size_t> finished;
  std::exception_ptr failure;
  std::vector<std::unique_ptr<QThread>> workers;
  for (std::size_t w = 0; w < std::min(count, std::max<std::size_t>(1, parallel)); ++w) {
    workers.emplace_back(QThread::create([&] {
      for (;;) {
        std::size_t index;
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (next == count) return;
          index = next++;
        }
        std::exception_ptr error;
        try {
          job(index);
        } catch (...) {
          error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex);
        if (error && !failure) failure = error;
        finished.push_back(index);
        cv.notify_all();
      }
    }));
    workers.back()->start();
  }
  std::size_t taken = 0;
  std::unique_lock<std::mutex> lock(mutex);
  while (taken < count) {
    cv.wait(lock, [&] { return finished.size() > taken; });
    while (taken < finished.size()) take(finished[taken++]);
  }
  lock.unlock();
  for (auto& w : workers) w->wait();
  // QThread::wait() may return on a futex that ThreadSanitizer cannot see: taking the workers'
  // mutex once more orders their last unlock before this frame, which holds it, goes away.
  lock.lock();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::string hosts_left_out(const std::vector<std::string>& hosts) {
  if (hosts.size() <= MAX_HOSTS) return "";
  std::string names;
  for (std::size_t i = MAX_HOSTS; i < hosts.size() && names.size() < EXCERPT_CHARS * 4; ++i) {
    if (!names.empty()) names += ", ";
    names += std::string_view(hosts[i]).substr(0, EXCERPT_CHARS);
  }
  return std::to_string(hosts.size() - MAX_HOSTS) + " hosts past the first " +
         std::to_string(MAX_HOSTS) + " left out: " + excerpt(names);
}

std::string detail::_resolve_script_path() {
  return resource_path({"assets", "claude_logs.py"});
}

HostRun run_script_on_host(const std::string& host, const std::string& script_bytes,
                           const std::vector<std::string>& script_args, double host_timeout) {
  HostRun run;
  // ssh would read a leading "-" as one of its own options; such a host name is never passed on.
  if (!host.empty() && host[0] == '-') {
    run.failure = "refused — a host name may not begin with \"-\"";
    return run;
  }
  std::vector<std::string> args = {"-o", "BatchMode=yes", "-o", "ConnectTimeout=10",
                                   host, "python3",       "-"};
  args.insert(args.end(), script_args.begin(), script_args.end());
  ProcessResult r = process_runner().run("ssh", args, script_bytes, host_timeout,
                                         OutputLimits{OUTPUT_CAP, STDERR_TAIL});
  if (r.stopped) {
    run.stopped = true;  // the program is ending: nothing to tell
    return run;
  }
  if (!r.started) {
    run.failure = "failed to launch ssh: " + r.start_error;
  } else if (r.timed_out) {
    run.failure = "timed out after " + std::to_string(static_cast<long long>(host_timeout)) + "s";
  } else if (r.too_large) {
    run.failure =
        "sent more than " + std::to_string(OUTPUT_CAP >> 20) + " MiB of output — not read on";
  } else if (r.crashed || r.exit_code != 0) {
    std::string detail = excerpt(last_line(decode_lossy(r.err)));
    if (detail.empty()) detail = "exit " + std::to_string(r.crashed ? -1 : r.exit_code);
    run.failure = "failed — " + detail;
  } else {
    run.out = std::move(r.out);
  }
  return run;
}

std::optional<Aggregates> detail::_fetch_host(const std::string& host,
                                              const std::string& script_bytes, const LogFn& log,
                                              double host_timeout) {
  HostRun run = run_script_on_host(host, script_bytes, {"--raw"}, host_timeout);
  if (run.stopped) return std::nullopt;
  if (!run.out) {
    say(log, "remote Claude logs: " + shown(host) + " " + run.failure);
    return std::nullopt;
  }
  try {
    Json doc = parse_json(*run.out);
    // Output that is JSON but no object is as unusable as output that is no JSON at all: it
    // costs this host its share, never the whole Today block.
    if (!doc.is_object()) throw std::invalid_argument("expected a JSON object");
    return aggregate_from_dict(doc);
  } catch (const std::exception& e) {
    say(log, "remote Claude logs: " + shown(host) + " returned unparseable output (" +
                 excerpt(e.what()) + ")");
    return std::nullopt;
  }
}

std::vector<HostDaysResult> fetch_days(const std::vector<std::string>& hosts,
                                       const std::optional<std::string>& since,
                                       const std::optional<std::string>& until,
                                       std::size_t max_parallel, double host_timeout) {
  std::vector<HostDaysResult> results(std::min(hosts.size(), MAX_HOSTS));
  if (results.empty()) return results;
  const std::string script = read_script(detail::_resolve_script_path());
  // The dates are checked YYYY-MM-DD texts: nothing in them means anything to the remote shell
  // that ssh hands its command line to.
  std::vector<std::string> args = {"--days"};
  if (since) args.push_back("--since=" + *since);
  if (until) args.push_back("--until=" + *until);
  fan_out(
      results.size(), max_parallel,
      [&](std::size_t i) {
        HostDaysResult& out = results[i];
        out.host = hosts[i];
        HostRun run = run_script_on_host(hosts[i], script, args, host_timeout);
        if (run.stopped) {
          out.failure = "stopped";
        } else if (!run.out) {
          out.failure = run.failure;
        } else {
          try {
            out.days = host_days_from_json(parse_json(*run.out));
          } catch (const std::exception& e) {
            out.failure = "returned unparseable output (" + excerpt(e.what()) + ")";
          }
        }
      },
      [](std::size_t) {});
  return results;
}

std::pair<Aggregates, bool> fetch_all(const std::vector<std::string>& hosts, const LogFn& log,
                                      double host_timeout) {
  Aggregates merged;
  if (hosts.empty()) return {merged, true};
  const std::string script = read_script(detail::_resolve_script_path());
  if (hosts.size() > MAX_HOSTS) say(log, "remote Claude logs: " + hosts_left_out(hosts));
  const std::size_t count = std::min(hosts.size(), MAX_HOSTS);

  // Duplicates in the list are run as often as they stand there. Results are merged here, on
  // the calling thread, in the order the runs finish.
  std::vector<std::optional<Aggregates>> results(count);
  bool any_ok = false;
  fan_out(
      count, MAX_PARALLEL_SSH,
      [&](std::size_t i) { results[i] = detail::_fetch_host(hosts[i], script, log, host_timeout); },
      [&](std::size_t i) {
        if (!results[i]) return;
        try {
          merged = merge(merged, *results[i]);
          any_ok = true;
        } catch (const std::overflow_error& e) {
          // One host's absurd figures cost that host its share, never the whole Today block.
          say(log, "remote Claude logs: " + shown(hosts[i]) + " left out — " + e.what());
        }
      });
  return {merged, any_ok};
}

Aggregates TotalsCache::get(const std::vector<std::string>& hosts, std::optional<double> now_opt,
                            double refresh_interval, const LogFn& log) {
  if (hosts.empty()) return Aggregates{};
  const double t = now_opt.value_or(now());
  auto fresh = [&]() -> std::optional<Aggregates> {
    std::lock_guard<std::mutex> lock(lock_);
    if (totals_ && t - at_ < refresh_interval) return totals_;
    return std::nullopt;
  };
  if (auto cached = fresh()) return *cached;
  std::lock_guard<std::mutex> fan_out(fan_out_lock_);
  // A fan-out that ran while this caller waited may have renewed the totals.
  if (auto cached = fresh()) return *cached;
  auto [merged, any_ok] = fetch_all(hosts, log);
  std::lock_guard<std::mutex> lock(lock_);
  if (any_ok || !totals_) totals_ = std::move(merged);
  at_ = t;
  return *totals_;
}

}  // namespace tolvo::remote_claude_logs
