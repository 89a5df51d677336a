// The scan of the session logs, with per-file memory.
//
// A fresh scan and a repeated one run the same code: every *.jsonl file inside the week window
// is read into a list of counted lines (`Rec`), and the lists are then combined in the byte
// order of the files' paths. Between polls a file's list is kept while the file keeps its
// identity, size and modification time; a file that grew is read on from the end of its last
// complete line, after a fingerprint of the bytes already read shows they are still the same.
//
// One response of Claude Code is written as one line per content block, each repeating the
// response's message id, request id and usage; such lines count once per (message id,
// request id) pair: the last line of the pair supplies the figures, at the position where the
// pair was first met.
//
// The parts: what is kept between polls (claude_logs_store.h), reading one file's lines
// (claude_logs_reader), adding the lines up (claude_logs_combine), and here the walk over the
// folder that drives them.

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "logscan/claude_logs.h"
#include "logscan/claude_logs_combine.h"
#include "logscan/claude_logs_internal.h"
#include "logscan/claude_logs_reader.h"
#include "logscan/claude_logs_store.h"
#include "platform_base/dir_listing.h"
#include "platform_base/file_read.h"

namespace tolvo {

using namespace claude_logs_internal;

namespace {

constexpr double WEEK = 604800.0;

struct FoundLog {
  std::string rel;
  FileStatus st;
};

bool is_log_name(std::string_view name) {
  return name.size() >= 6 && name.substr(name.size() - 6) == ".jsonl";
}

// Every *.jsonl regular file below `root` (links followed) as a path relative to it, with its
// status. Folders that cannot be listed are passed over; links to folders are not followed.
// The order is the listing's: the scan keeps its files by relative path.
std::vector<FoundLog> list_logs(const std::string& root) {
  std::vector<FoundLog> out;
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    std::string rel_dir = std::move(pending.back());
    pending.pop_back();
    const std::string dir_path = rel_dir.empty() ? root : join_path(root, rel_dir);
    auto rel_of = [&](std::string_view name) {
      if (rel_dir.empty()) return std::string(name);
      std::string rel;
      rel.reserve(rel_dir.size() + 1 + name.size());
      return rel.append(rel_dir).append(1, '/').append(name);
    };
    list_folder(dir_path, is_log_name, [&](const DirEntry& entry) {
      if (entry.kind == EntryKind::DIRECTORY) {
        if (!entry.link) pending.push_back(rel_of(entry.name));
      } else if (entry.kind == EntryKind::REGULAR_FILE && entry.has_status &&
                 is_log_name(entry.name)) {
        out.push_back({rel_of(entry.name), entry.status});
      }
    });
  }
  return out;
}

double mtime_of(const FileStatus& st) {
  return st.modified.seconds();
}

// The local-time rules in force: a change (TZ, or the system zone) invalidates every parsed
// time without an offset.
std::string zone_fingerprint() {
  std::string fp;
  if (const char* tz = std::getenv("TZ")) fp = tz;
  for (double probe : {1.0e9, 1.0157e9, 1.7e9, 1.7157e9}) {
    fp += '|';
    fp += std::to_string(static_cast<long long>(local_midnight(probe)));
  }
  return fp;
}

}  // namespace

// The walk over the scan folder: which files are in the week, each brought up to date by the
// reader, then combined (or the last result reused when nothing changed).
struct LogScanner::State {
  std::string dir;
  std::string zone;
  double last_now = -std::numeric_limits<double>::infinity();
  FileTable files;
  LineTexts texts;
  Stats stats;
  FileReader reader{texts, stats};
  WeekCombiner combiner{files, texts, dir};
  std::uint32_t generation = 0;  // only ever compared for equality: wrapping is harmless

  bool have_result = false;
  Aggregates result;
  double result_today_start = 0.0;
  std::vector<std::string> left_out_said;  // the notes of the last combination

  void reset() {
    files.clear();
    texts.clear();
    have_result = false;
  }

  void each_line(const std::string& claude_dir, const std::function<void(const LoggedUsage&)>& fn) {
    reset();
    reload_time_zone();
    std::vector<FoundLog> found = list_logs(claude_dir);
    std::sort(found.begin(), found.end(),
              [](const FoundLog& a, const FoundLog& b) { return a.rel < b.rel; });
    const double always = -std::numeric_limits<double>::infinity();
    for (const FoundLog& log : found) {
      FileEntry e;
      const std::string path = join_path(claude_dir, log.rel);
      const std::size_t slash = log.rel.rfind('/');
      const std::string name = log.rel.substr(slash == std::string::npos ? 0 : slash + 1);
      const std::string stem = repair_utf8(name.substr(0, name.size() - 6));
      const std::string folder = _project_basename(path);
      if (reader.before_open) reader.before_open(path);
      const int fd = open_read_only(path);
      if (fd < 0) continue;
      struct Closer {
        int fd;
        ~Closer() { close_file(fd); }
      } closer{fd};
      // The interned texts live only as long as the lines that refer to them.
      reader.drain = [&](std::vector<Rec>& recs) {
        for (const Rec& r : recs) {
          LoggedUsage u;
          u.ts = r.ts;
          u.cost = r.cost;
          u.tokens = {r.input, r.output, r.creation, r.read, 0};
          u.total = r.input + r.output + r.creation + r.read;  // checked when read
          u.model = texts.strings.text(r.model);
          u.pair = texts.strings.text(r.pair);
          u.session = r.session != 0 ? texts.strings.text(r.session) : std::string_view(stem);
          u.project = r.project != 0 ? texts.strings.text(r.project) : std::string_view(folder);
          u.file = path;
          switch (r.fault) {
            case Fault::NONE:
              break;
            case Fault::ALWAYS:
              u.fault_scope = LoggedUsage::FaultScope::ALWAYS;
              break;
            case Fault::WEEK:
              u.fault_scope = LoggedUsage::FaultScope::COUNTED;
              break;
            case Fault::TODAY:
              u.fault_scope = LoggedUsage::FaultScope::SESSION;
              break;
            case Fault::LATEST:
              u.fault_scope = LoggedUsage::FaultScope::PROJECT;
              break;
          }
          if (r.fault != Fault::NONE) u.fault = texts.strings.text(r.fault_text);
          fn(u);
        }
        recs.clear();
        texts.clear();
      };
      struct Done {
        State& s;
        ~Done() { s.reader.drain = nullptr; }
      } done{*this};
      reader.read_lines(fd, e, path, 0, always);
      reader.drain(e.recs);  // what the unterminated last line gave
    }
  }

  Aggregates scan(const std::string& claude_dir, double now) {
    stats = Stats{};
    stats.parser = reader.parser_name();
    reload_time_zone();
    const std::string zone_now = zone_fingerprint();
    if (claude_dir != dir || now < last_now || zone_now != zone) reset();
    dir = claude_dir;
    zone = zone_now;
    last_now = now;
    const double today_start = local_midnight(now);
    const double week_start = now - WEEK;

    ++generation;
    bool changed = false;
    for (const FoundLog& found : list_logs(claude_dir)) {
      const std::string& rel = found.rel;
      const FileStatus& st = found.st;
      if (mtime_of(st) < week_start) continue;
      auto [it, added] = files.try_emplace(rel);
      FileEntry& e = it->second;
      const std::string path = join_path(claude_dir, rel);
      if (added) {
        changed = true;
        const std::string name =
            rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
        e.stem = texts.strings.id(repair_utf8(name.substr(0, name.size() - 6)));
        e.folder = texts.strings.id(_project_basename(path));
      }
      bool opened = false;
      try {
        opened = reader.refresh(e, path, st, week_start, changed);
      } catch (...) {
        files.erase(it);
        have_result = false;
        throw;
      }
      if (!opened) {
        files.erase(it);
        continue;
      }
      e.seen = generation;
    }
    for (auto it = files.begin(); it != files.end();) {
      if (it->second.seen != generation) {
        it = files.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    stats.files_seen = files.size();
    stats.buffer_bytes = reader.buffer_bytes();
    for (const auto& [rel, e] : files) stats.records += e.recs.size();

    if (!changed && have_result && today_start == result_today_start &&
        week_start <= combiner.next_drop) {
      stats.reused_result = true;
      return result;
    }
    have_result = false;
    Aggregates agg = combiner.combine(today_start, week_start);
    // Each file's note once: a long-lived line that cannot be added is not logged again at
    // every poll that recombines the week.
    stats.left_out.clear();
    for (const std::string& note : combiner.left_out) {
      if (std::find(left_out_said.begin(), left_out_said.end(), note) == left_out_said.end()) {
        stats.left_out.push_back(note);
      }
    }
    left_out_said = combiner.left_out;
    combiner.prune(week_start);
    result = agg;
    result_today_start = today_start;
    have_result = true;
    return agg;
  }
};

LogScanner::LogScanner() : state_(std::make_unique<State>()) {}
LogScanner::~LogScanner() = default;

Aggregates LogScanner::scan(const std::string& claude_dir, double now) {
  return state_->scan(claude_dir, now);
}

void LogScanner::each_line(const std::string& claude_dir,
                           const std::function<void(const LoggedUsage&)>& fn) {
  state_->each_line(claude_dir, fn);
}

const LogScanner::Stats& LogScanner::last_stats() const {
  return state_->stats;
}

void LogScanner::before_open_for_testing(std::function<void(const std::string& path)> hook) {
  state_->reader.before_open = std::move(hook);
}

}  // namespace tolvo
