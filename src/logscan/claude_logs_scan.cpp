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
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/work_pool.h"
#include "logscan/claude_logs.h"
#include "logscan/claude_logs_combine.h"
#include "logscan/claude_logs_internal.h"
#include "logscan/claude_logs_pool.h"
#include "logscan/claude_logs_reader.h"
#include "logscan/claude_logs_store.h"
#include "platform_base/dir_listing.h"
#include "platform_base/file_read.h"

namespace tolvo {

using namespace claude_logs_internal;

namespace {

constexpr double WEEK = 604800.0;

// A file of the week this long is read as soon as a thread is free, not in its turn.
constexpr std::uint64_t LARGE_FILE = std::uint64_t{4} << 20;

struct FoundLog {
  std::string rel;
  FileStatus st;
};

bool is_log_name(std::string_view name) {
  return name.size() >= 6 && name.substr(name.size() - 6) == ".jsonl";
}

// Every *.jsonl regular file below the folder `start` of `root` ("": `root` itself; links
// followed) as a path relative to `root`, with its status, into `out`. Folders that cannot be
// listed are passed over; links to folders are not followed. With `folders` given, the folders
// met in `start` are put there instead of being listed. The order is the listing's: the scan
// keeps its files by relative path.
void list_logs_below(const std::string& root, const std::string& start, std::vector<FoundLog>& out,
                     std::vector<std::string>* folders = nullptr) {
  std::vector<std::string> pending{start};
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
    std::vector<std::string>& below = folders ? *folders : pending;
    list_folder(dir_path, is_log_name, [&](const DirEntry& entry) {
      if (entry.kind == EntryKind::DIRECTORY) {
        if (!entry.link) below.push_back(rel_of(entry.name));
      } else if (entry.kind == EntryKind::REGULAR_FILE && entry.has_status &&
                 is_log_name(entry.name)) {
        out.push_back({rel_of(entry.name), entry.status});
      }
    });
    folders = nullptr;
  }
}

std::vector<FoundLog> list_logs(const std::string& root) {
  std::vector<FoundLog> out;
  list_logs_below(root, "", out);
  return out;
}

// The same with the folders below `root` (a project each) listed on up to `threads` threads,
// for a full pass that sorts what it finds: the status of every file is read, and on one
// thread that is a tenth of a year's report.
std::vector<FoundLog> list_logs(const std::string& root, unsigned threads) {
  std::vector<FoundLog> out;
  std::vector<std::string> folders;
  list_logs_below(root, "", out, &folders);
  std::vector<std::vector<FoundLog>> found(folders.size());
  const unsigned n = static_cast<unsigned>(std::min<std::size_t>(threads, folders.size()));
  if (n > 1) {
    WorkPool pool(folders.size(), n,
                  [&](std::size_t i, unsigned) { list_logs_below(root, folders[i], found[i]); });
    pool.join();
  } else {
    for (std::size_t i = 0; i < folders.size(); ++i) list_logs_below(root, folders[i], found[i]);
  }
  for (std::vector<FoundLog>& part : found)
    out.insert(out.end(), std::make_move_iterator(part.begin()),
               std::make_move_iterator(part.end()));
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

// A counted line as `each_line` hands it on; its texts are those of `strings`, `digest` the
// pair_digest of its pair.
LoggedUsage logged_usage(const Rec& r, const Interner& strings, std::uint64_t digest,
                         const std::string& stem, const std::string& folder,
                         const std::string& path, std::size_t file_number) {
  LoggedUsage u;
  u.file_number = file_number;
  u.pair_digest = digest;
  u.ts = r.ts;
  u.cost = r.cost;
  u.tokens = {r.input, r.output, r.creation, r.read, 0};
  u.total = r.input + r.output + r.creation + r.read;  // checked when read
  u.model = strings.text(r.model);
  u.pair = strings.text(r.pair);
  u.session = r.session != 0 ? strings.text(r.session) : std::string_view(stem);
  u.project = r.project != 0 ? strings.text(r.project) : std::string_view(folder);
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
  if (r.fault != Fault::NONE) u.fault = strings.text(r.fault_text);
  return u;
}

// The pair digest of each of `recs` (0 for a line without a pair), into `out`.
void digests_of(const std::vector<Rec>& recs, const Interner& strings,
                std::vector<std::uint64_t>& out) {
  out.resize(recs.size());
  for (std::size_t k = 0; k < recs.size(); ++k) {
    const std::uint32_t pair = recs[k].pair;
    const bool again = k > 0 && recs[k - 1].pair == pair;
    out[k] = pair == 0 ? 0 : again ? out[k - 1] : pair_digest(strings.text(pair));
  }
}

// Hands `recs` of the file `file_number` at `path` on to `fn` as counted lines, each with the
// digests of the lines after it; `digests` are theirs (digests_of).
void hand_on(const std::vector<Rec>& recs, const Interner& strings,
             const std::vector<std::uint64_t>& digests, const std::string& stem,
             const std::string& folder, const std::string& path, std::size_t file_number,
             const std::function<void(const LoggedUsage&)>& fn) {
  for (std::size_t k = 0; k < recs.size(); ++k) {
    LoggedUsage u = logged_usage(recs[k], strings, digests[k], stem, folder, path, file_number);
    u.digests_ahead = std::span<const std::uint64_t>(digests).subspan(k + 1);
    fn(u);
  }
}

// A file's name without ".jsonl", as a session that names none is known by.
std::string file_stem(const std::string& rel) {
  const std::size_t slash = rel.rfind('/');
  const std::string name = rel.substr(slash == std::string::npos ? 0 : slash + 1);
  return repair_utf8(name.substr(0, name.size() - 6));
}

struct Closer {
  int fd;
  ~Closer() { close_file(fd); }
};

// What a thread of a full pass reads with.
struct Worker {
  LineTexts texts;
  LogScanner::Stats stats;
  FileReader reader{texts, stats};
};

// A file of the week met for the first time, read on a worker of the scan's pass.
struct FreshFile {
  FileEntry entry;
  Interner strings;  // the texts its lines refer to
  bool opened = false;
  bool ready = false;
  std::exception_ptr error;
};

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
  unsigned threads = scan_threads();
  std::function<bool()> stopped;

  bool have_result = false;
  Aggregates result;
  double result_today_start = 0.0;
  std::vector<std::string> left_out_said;  // the notes of the last combination

  State() {
    reader.after_chunk = [this] { check_stop(); };
  }

  void check_stop() const {
    if (stopped && stopped()) throw LogScanStopped("log scan stopped");
  }

  void reset() {
    files.clear();
    texts.clear();
    have_result = false;
  }

  // Threads for a pass over `files` files: never more threads than files.
  unsigned threads_for(std::size_t files_to_read) const {
    return static_cast<unsigned>(std::min<std::size_t>(threads, files_to_read));
  }

  std::vector<std::unique_ptr<Worker>> make_workers(unsigned n) {
    std::vector<std::unique_ptr<Worker>> workers;
    for (unsigned w = 0; w < n; ++w) {
      workers.push_back(std::make_unique<Worker>());
      Worker& me = *workers.back();
      me.reader.before_open = reader.before_open;
    }
    return workers;
  }

  void each_line(const std::string& claude_dir, const std::function<void(const LoggedUsage&)>& fn) {
    reset();
    reload_time_zone();
    std::vector<FoundLog> found = list_logs(claude_dir, threads);
    std::sort(found.begin(), found.end(),
              [](const FoundLog& a, const FoundLog& b) { return a.rel < b.rel; });
    const unsigned n = threads_for(found.size());
    stats.threads = std::max(n, 1u);
    if (n > 1) return each_line_pooled(claude_dir, found, n, fn);
    const double always = -std::numeric_limits<double>::infinity();
    std::vector<std::uint64_t> digests;
    for (std::size_t i = 0; i < found.size(); ++i) {
      const FoundLog& log = found[i];
      FileEntry e;
      const std::string path = join_path(claude_dir, log.rel);
      const std::string stem = file_stem(log.rel);
      const std::string folder = _project_basename(path);
      if (reader.before_open) reader.before_open(path);
      const int fd = open_read_only(path);
      if (fd < 0) continue;
      Closer closer{fd};
      // The interned texts live only as long as the lines that refer to them.
      reader.drain = [&](std::vector<Rec>& recs) {
        digests_of(recs, texts.strings, digests);
        hand_on(recs, texts.strings, digests, stem, folder, path, i, fn);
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

  // The same on `n` threads: each file's lines are read on a worker in batches and handed on
  // here, file after file, in the order above.
  void each_line_pooled(const std::string& claude_dir, const std::vector<FoundLog>& found,
                        unsigned n, const std::function<void(const LoggedUsage&)>& fn) {
    BatchHandOver hand(found.size(), BATCHES_PER_THREAD * n * weight_of(LINES_PER_BATCH),
                       BATCHES_OF_THE_HEAD);
    std::vector<std::unique_ptr<Worker>> workers = make_workers(n);
    for (auto& w : workers) w->texts.strings = Interner(Batch::TEXT_BLOCK);
    const double always = -std::numeric_limits<double>::infinity();
    for (auto& w : workers) {
      w->reader.after_chunk = [&hand] {
        if (hand.halted()) throw PassHalted{};
      };
    }
    auto read_file = [&](std::size_t i, unsigned w) {
      Worker& me = *workers[w];
      const std::string path = join_path(claude_dir, found[i].rel);
      try {
        check_stop();  // a stop opens no more files; the adding thread meets it at this one
        if (me.reader.before_open) me.reader.before_open(path);
        const int fd = open_read_only(path);
        if (fd < 0) return hand.finish(i);
        Closer closer{fd};
        FileEntry e;
        bool end_of_file = false;
        me.reader.drain = [&](std::vector<Rec>& recs) {
          if (recs.size() < LINES_PER_BATCH && !end_of_file) return;
          Batch b;
          b.recs.swap(recs);
          b.strings = std::exchange(me.texts.strings, Interner(Batch::TEXT_BLOCK));
          b.strings.seal();
          me.texts.forget_recent();
          // The digests are worked out here, on the reading thread, not on the one that adds.
          digests_of(b.recs, b.strings, b.digests);
          if (!b.recs.empty()) hand.put(i, std::move(b));
        };
        me.reader.read_lines(fd, e, path, 0, always);
        end_of_file = true;
        me.reader.drain(e.recs);
        me.reader.drain = nullptr;
        hand.finish(i);
      } catch (const PassHalted&) {
        me.reader.drain = nullptr;
        hand.finish(i);
      } catch (...) {
        me.reader.drain = nullptr;
        hand.finish(i, std::current_exception());
      }
    };
    WorkPool pool(found.size(), n, read_file);
    // Leaving early (a failed file, a stop, an error of `fn`) wakes the workers first, so that
    // the pool's end can join them.
    struct Halt {
      BatchHandOver& hand;
      WorkPool& pool;
      ~Halt() {
        hand.halt();
        pool.halt();
      }
    } halt{hand, pool};
    const std::function<void()> stop_check = [this] { check_stop(); };
    Batch b;
    for (std::size_t i = 0; i < found.size(); ++i) {
      const std::string path = join_path(claude_dir, found[i].rel);
      const std::string stem = file_stem(found[i].rel);
      const std::string folder = _project_basename(path);
      check_stop();
      while (hand.take(i, b, stop_check)) {
        check_stop();
        hand_on(b.recs, b.strings, b.digests, stem, folder, path, i, fn);
      }
    }
    pool.join();
  }

  // Brings the week's files up to date; true when any changed.
  bool refresh_files(const std::string& claude_dir, double week_start) {
    ++generation;
    bool changed = false;
    const std::vector<FoundLog> found = list_logs(claude_dir);
    // Files met for the first time, by index into `found`, when two or more may be: all of the
    // week's on a first scan, else only when the week holds two files more than the table (a
    // steady poll looks nothing up for this; new files it misses are read on this thread).
    std::vector<std::size_t> fresh;
    std::size_t in_week = 0;
    for (const FoundLog& log : found) in_week += mtime_of(log.st) >= week_start ? 1 : 0;
    if (threads > 1 && in_week >= files.size() + 2) {
      for (std::size_t i = 0; i < found.size(); ++i) {
        if (mtime_of(found[i].st) >= week_start &&
            (files.empty() || files.find(found[i].rel) == files.end()))
          fresh.push_back(i);
      }
    }
    const unsigned n = fresh.size() >= 2 ? threads_for(fresh.size()) : 1;
    stats.threads = n;
    std::vector<FreshFile> read(n > 1 ? fresh.size() : 0);
    std::mutex mutex;
    std::condition_variable cv;
    std::size_t taken = 0;  // files of `read` taken over into the table
    bool halted = false;
    std::vector<std::unique_ptr<Worker>> workers = make_workers(n > 1 ? n : 0);
    std::optional<WorkPool> pool;
    // Leaving early (a failed file, a stop) ends the workers' waits and reads, and joins them.
    struct Halt {
      std::mutex& mutex;
      std::condition_variable& cv;
      bool& halted;
      std::optional<WorkPool>& pool;
      ~Halt() {
        {
          std::lock_guard<std::mutex> lock(mutex);
          halted = true;
        }
        cv.notify_all();
        pool.reset();
      }
    } halt{mutex, cv, halted, pool};
    const std::size_t ahead = 8 * std::size_t{n};  // files read and not taken over yet
    // Outside the block below: the pool's threads ask it until they are joined.
    auto large = [&](std::size_t k) { return found[fresh[k]].st.size >= LARGE_FILE; };
    if (n > 1) {
      for (auto& w : workers) {
        // Most files of a week are small: their texts wait in small blocks until taken over.
        w->texts.strings = Interner(Batch::TEXT_BLOCK);
        w->reader.after_chunk = [&] {
          std::lock_guard<std::mutex> lock(mutex);
          if (halted) throw PassHalted{};
        };
      }
      // Large files begin first, largest first, so that none is left to the end of the pass on
      // one thread: what they are read into the table keeps anyway. The others follow in order,
      // at most `ahead` beyond the one taken over.
      std::vector<std::size_t> order(fresh.size());
      for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
      const auto small = std::stable_partition(order.begin(), order.end(), large);
      std::stable_sort(order.begin(), small, [&](std::size_t a, std::size_t b) {
        return found[fresh[a]].st.size > found[fresh[b]].st.size;
      });
      pool.emplace(fresh.size(), n, [&, order = std::move(order)](std::size_t j, unsigned w) {
        const std::size_t k = order[j];
        if (!large(k)) {
          std::unique_lock<std::mutex> lock(mutex);
          cv.wait(lock, [&] { return halted || k < taken + ahead; });
          if (halted) return;
        }
        Worker& me = *workers[w];
        FreshFile& f = read[k];
        const FoundLog& log = found[fresh[k]];
        bool changed_here = false;
        try {
          // A stop opens no more files: the one adding them up meets it at this file at the latest.
          check_stop();
          f.opened = me.reader.refresh(f.entry, join_path(claude_dir, log.rel), log.st, week_start,
                                       changed_here);
        } catch (const PassHalted&) {
          return;
        } catch (...) {
          f.error = std::current_exception();
        }
        f.strings = std::exchange(me.texts.strings, Interner(Batch::TEXT_BLOCK));
        me.texts.forget_recent();
        {
          std::lock_guard<std::mutex> lock(mutex);
          f.ready = true;
        }
        cv.notify_all();
      });
    }
    std::size_t next_fresh = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
      const std::string& rel = found[i].rel;
      const FileStatus& st = found[i].st;
      if (mtime_of(st) < week_start) continue;
      const bool pooled = n > 1 && next_fresh < fresh.size() && fresh[next_fresh] == i;
      FreshFile* done = nullptr;
      if (pooled) {
        done = &read[next_fresh++];
        check_stop();
        std::unique_lock<std::mutex> lock(mutex);
        while (!done->ready) {
          lock.unlock();
          check_stop();
          lock.lock();
          cv.wait_for(lock, std::chrono::duration<double>(STOP_TICK_S),
                      [&] { return done->ready; });
        }
      }
      auto [it, added] = files.try_emplace(rel);
      FileEntry& e = it->second;
      const std::string path = join_path(claude_dir, rel);
      if (added) {
        changed = true;
        e.stem = texts.strings.id(file_stem(rel));
        e.folder = texts.strings.id(_project_basename(path));
      }
      bool opened = false;
      try {
        if (done) {
          if (done->error) std::rethrow_exception(done->error);
          opened = done->opened;
          if (opened) adopt(e, std::move(done->entry), done->strings);
          *done = FreshFile();
          {
            std::lock_guard<std::mutex> lock(mutex);
            ++taken;
          }
          cv.notify_all();
        } else {
          opened = reader.refresh(e, path, st, week_start, changed);
        }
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
    pool.reset();
    for (const auto& w : workers) {
      stats.files_parsed += w->stats.files_parsed;
      stats.bytes_parsed += w->stats.bytes_parsed;
    }
    return changed;
  }

  // Takes over a file read on a worker: its lines, their texts now held in the scan's own.
  void adopt(FileEntry& e, FileEntry&& read, const Interner& strings) {
    const std::uint32_t stem = e.stem, folder = e.folder;
    e = std::move(read);
    e.stem = stem;
    e.folder = folder;
    std::vector<std::uint32_t> ids(strings.size(), 0);
    auto move_id = [&](std::uint32_t& id) {
      if (id == 0) return;
      std::uint32_t& to = ids[id];
      if (to == 0) to = texts.strings.id(strings.text(id));
      id = to;
    };
    for (Rec& r : e.recs) {
      move_id(r.pair);
      move_id(r.session);
      move_id(r.project);
      move_id(r.model);
      move_id(r.fault_text);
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

    bool changed = refresh_files(claude_dir, week_start);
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

void LogScanner::use_threads(unsigned threads) {
  state_->threads = std::max(threads, 1u);
}

void LogScanner::stop_when(std::function<bool()> stopped) {
  state_->stopped = std::move(stopped);
}

void LogScanner::before_open_for_testing(std::function<void(const std::string& path)> hook) {
  state_->reader.before_open = std::move(hook);
}

}  // namespace tolvo
