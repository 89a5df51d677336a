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

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "core/numbers.h"
#include "platform/dir_listing.h"
#include "platform/file_read.h"
#include "sources/claude/claude_logs.h"
#include "sources/claude/claude_logs_internal.h"
#include "sources/claude/claude_logs_lines.h"

namespace tolvo {

using namespace claude_logs_internal;

namespace {

constexpr std::size_t CHUNK = std::size_t{1} << 18;
constexpr std::size_t PAD = 64;  // the byte scans and simdjson read this far past a line
constexpr std::uint16_t FINGERPRINT = 4096;
constexpr double WEEK = 604800.0;

const char* const FAMILIES[] = {"opus", "sonnet", "haiku", "fable", "other"};

std::uint8_t family_index(const std::string& family) {
  for (std::uint8_t i = 0; i < 5; ++i)
    if (family == FAMILIES[i]) return i;
  return 4;
}

// When a malformed member of a line ends the scan: as soon as the line is read, once the line
// is inside the week, once it is today, or once it would become the latest project.
enum class Fault : std::uint8_t { NONE, ALWAYS, WEEK, TODAY, LATEST };

// One is held per counted line of the week, so every field costs: the total of the four counts
// is worked out again when the lines are combined (it was checked to fit when the line was read).
struct Rec {
  double ts = 0.0;
  double cost = 0.0;
  long long input = 0, output = 0, creation = 0, read = 0;
  std::uint32_t pair = 0;     // interned (message id, request id); 0: not de-duplicated
  std::uint32_t session = 0;  // interned sessionId; 0: the file's name
  std::uint32_t project = 0;  // interned project from cwd; 0: the file's folder
  std::uint32_t model = 0;    // interned model identifier; 0: none named
  std::uint32_t fault_text = 0;
  std::uint8_t family = 4;
  Fault fault = Fault::NONE;
};

// Strings held once, referred to by number (0 stands for "none"). The texts live in large
// blocks: most are message and request ids met once per response.
class Interner {
 public:
  Interner() { views_.emplace_back(); }
  std::uint32_t id(std::string_view s) {
    auto it = ids_.find(s);
    if (it != ids_.end()) return it->second;
    const std::string_view stored = store(s);
    views_.push_back(stored);
    const auto id = static_cast<std::uint32_t>(views_.size() - 1);
    ids_.emplace(stored, id);
    return id;
  }
  std::string_view text(std::uint32_t id) const { return views_[id]; }
  std::size_t size() const { return views_.size(); }

 private:
  static constexpr std::size_t BLOCK = 64 * 1024;

  std::string_view store(std::string_view s) {
    if (s.size() > BLOCK / 8) {
      large_.emplace_back(std::make_unique<char[]>(s.size()));
      std::memcpy(large_.back().get(), s.data(), s.size());
      return {large_.back().get(), s.size()};
    }
    if (blocks_.empty() || used_ + s.size() > BLOCK) {
      blocks_.push_back(std::make_unique<char[]>(BLOCK));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, s.data(), s.size());
    used_ += s.size();
    return {at, s.size()};
  }

  std::vector<std::unique_ptr<char[]>> blocks_, large_;
  std::size_t used_ = 0;
  std::vector<std::string_view> views_;
  std::unordered_map<std::string_view, std::uint32_t> ids_;
};

// One per log file of the week, kept between polls: a tree of many small files holds many of
// them, so the entry is kept small. Its path is the scan folder and the key it is filed under.
struct FileEntry {
  std::uint64_t dev = 0, ino = 0;
  std::int64_t size = -1;
  std::int64_t mtime_s = 0, ctime_s = 0;
  std::uint32_t mtime_ns = 0, ctime_ns = 0;
  std::uint64_t committed = 0;  // bytes up to the end of the last complete line read
  std::uint64_t head_hash = 0, edge_hash = 0;
  std::vector<Rec> recs;   // counted lines, those of the unterminated last line at the end
  std::uint32_t tail = 0;  // how many of `recs` the unterminated last line gave
  std::uint32_t stem = 0, folder = 0;
  std::uint32_t seen = 0;
  std::uint32_t dead = 0;  // lines that left the week, as the last combination found
  std::uint16_t head_len = 0;
};

std::uint64_t hash_bytes(const char* p, std::size_t n) {
  std::uint64_t h = 1469598103934665603ULL;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(p[i]);
    h *= 1099511628211ULL;
  }
  return h;
}

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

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

// Consecutive lines of a conversation repeat the same texts: remember the last one.
struct RecentText {
  std::string text;
  std::uint32_t id = 0;
  template <typename Derive>
  std::uint32_t id_of(Interner& strings, const std::string& t, Derive derive) {
    if (id == 0 || t != text) {
      text = t;
      id = strings.id(derive(t));
    }
    return id;
  }
  std::uint32_t id_for(Interner& strings, const std::string& t) {
    return id_of(strings, t, [](const std::string& x) -> const std::string& { return x; });
  }
  std::uint32_t id_for(Interner& strings, std::string_view t) {
    if (id == 0 || t != text) {
      text.assign(t);
      id = strings.id(t);
    }
    return id;
  }
};

// A counted line as the combination sees it; the line itself stays where it is held.
struct Slot {
  const Rec* rec;
  bool today;
};

long long add_checked(long long a, long long b) {
  long long out = 0;
  if (!checked_add(a, b, out)) throw LogScanError("token sum out of range");
  return out;
}

}  // namespace

struct LogScanner::State {
  std::string dir;
  std::string zone;
  double last_now = -std::numeric_limits<double>::infinity();
  std::map<std::string, FileEntry> files;  // by relative path, in byte order
  Interner strings;
  std::unique_ptr<LineBackend> backend = make_line_backend();
  LineFacts facts;
  std::vector<char> buf;
  std::string repaired;
  RecentText recent_session, recent_cwd, recent_pair, recent_model;
  std::string pair_key;
  std::uint32_t generation = 0;  // only ever compared for equality: wrapping is harmless
  std::function<void(const std::string&)> before_open;
  // Set while a history scan hands the counted lines on chunk by chunk instead of keeping them.
  std::function<void(std::vector<Rec>&)> drain;

  bool have_result = false;
  Aggregates result;
  double result_today_start = 0.0;
  double next_drop = 0.0;  // earliest time of a counted line; the result holds until then

  // Scratch of combine(), kept: allocating it afresh costs a poll more than the combination.
  std::vector<Slot> slots;
  std::vector<std::int32_t> slot_of_pair;
  std::vector<std::uint32_t> session_ids;
  Stats stats;

  void reset() {
    files.clear();
    strings = Interner();
    recent_session = RecentText();
    recent_cwd = RecentText();
    recent_pair = RecentText();
    recent_model = RecentText();
    have_result = false;
  }

  // ---- reading ----

  Rec fault(Fault kind, const char* text, double ts = 0.0) {
    Rec r;
    r.ts = ts;
    r.fault = kind;
    r.fault_text = strings.id(text);
    return r;
  }

  void evaluate(const LineFacts& f, double week_start, std::vector<Rec>& out) {
    if (!f.assistant) return;
    if (f.ts == Kind::BAD) {
      out.push_back(fault(Fault::ALWAYS, "timestamp is not text"));
      return;
    }
    if (f.ts != Kind::TEXT) return;
    const std::optional<double> ts = _parse_timestamp(f.ts_text);
    if (!ts || *ts < week_start) return;

    if (f.message == Kind::BAD)
      return out.push_back(fault(Fault::WEEK, "message is not an object", *ts));
    if (f.usage == Kind::BAD)
      return out.push_back(fault(Fault::WEEK, "usage is not an object", *ts));
    std::string_view model;
    if (f.msg_model == Kind::BAD)
      return out.push_back(fault(Fault::WEEK, "model is not text", *ts));
    if (f.msg_model == Kind::TEXT) {
      model = f.msg_model_text;
    } else if (f.model == Kind::BAD) {
      return out.push_back(fault(Fault::WEEK, "model is not text", *ts));
    } else if (f.model == Kind::TEXT) {
      model = f.model_text;
    }
    const auto [family, row] = classify_model(model);
    TokenCounts counts;
    long long* fields[] = {&counts.input, &counts.output, &counts.cache_creation,
                           &counts.cache_read};
    for (int k = 0; k < 4; ++k) {
      if (f.counts[k].kind == Count::BAD)
        return out.push_back(fault(Fault::WEEK, "token count is not an integer", *ts));
      *fields[k] = f.counts[k].value;
    }
    // A one-hour count that is not an integer is not an error: the writes are then priced as
    // lines without the split are.
    if (f.one_hour.kind == Count::VALUE) counts.cache_creation_1h = f.one_hour.value;
    if (f.cost_kind == LineFacts::COST_OVERFLOW)
      return out.push_back(fault(Fault::WEEK, "costUSD is out of range", *ts));
    const __int128 total = static_cast<__int128>(counts.input) + counts.output +
                           counts.cache_creation + counts.cache_read;
    if (total > std::numeric_limits<long long>::max() ||
        total < std::numeric_limits<long long>::min())
      return out.push_back(fault(Fault::WEEK, "token total out of range", *ts));

    Rec r;
    r.ts = *ts;
    r.cost = f.cost_kind == LineFacts::COST ? f.cost : _line_cost(counts, row);
    r.input = counts.input;
    r.output = counts.output;
    r.creation = counts.cache_creation;
    r.read = counts.cache_read;
    r.family = family_index(family);
    if (!model.empty()) r.model = recent_model.id_for(strings, model);
    if (f.session == Kind::BAD) {
      r.fault = Fault::TODAY;
      r.fault_text = strings.id("sessionId is not text");
    } else if (f.session == Kind::TEXT) {
      r.session = recent_session.id_for(strings, f.session_text);
    }
    if (f.cwd == Kind::BAD) {
      if (r.fault == Fault::NONE) {
        r.fault = Fault::LATEST;
        r.fault_text = strings.id("cwd is not text");
      }
    } else if (f.cwd == Kind::TEXT) {
      r.project = recent_cwd.id_of(strings, f.cwd_text,
                                   [](const std::string& cwd) { return cwd_project(cwd); });
    }
    if (f.message == Kind::OBJECT && !f.msg_id.empty() && !f.request_id.empty()) {
      pair_key = std::to_string(f.msg_id.size());
      pair_key += ':';
      pair_key += f.msg_id;
      pair_key += f.request_id;
      r.pair = recent_pair.id_for(strings, pair_key);
    }
    out.push_back(r);
  }

  // One line [p, p+len) whose first possible "assistant" is at p[hint].
  void line(const char* p, std::size_t len, std::size_t capacity, std::size_t hint,
            double week_start, std::vector<Rec>& out) {
    if (hint == std::string_view::npos) return;
    std::string_view s(p, len);
    std::size_t b = 0;
    while (b < len && p[b] != '{') {
      const std::size_t n = space_at(s, b);
      if (n == 0) return;
      b += n;
    }
    if (b >= len || !may_be_assistant(p + hint, len - hint)) return;
    std::size_t e = len;
    while (e > b) {
      const std::size_t n = space_before(s, e);
      if (n == 0) break;
      e -= n;
    }
    bool utf8_fault = false;
    if (!backend->parse(p + b, e - b, capacity - b, facts, utf8_fault)) {
      if (!utf8_fault) return;
      // Undecodable bytes read as U+FFFD, as the script's text decoding does.
      repaired = repair_utf8(std::string_view(p + b, e - b));
      const std::size_t n = repaired.size();
      repaired.append(PAD, ' ');
      if (!backend->parse(repaired.data(), n, repaired.size(), facts, utf8_fault)) return;
    }
    evaluate(facts, week_start, out);
  }

  std::uint64_t read_at(int fd, char* dst, std::size_t n, std::uint64_t offset,
                        const std::string& path) {
    for (;;) {
      const std::int64_t got = read_at_offset(fd, dst, n, offset);
      if (got >= 0) return static_cast<std::uint64_t>(got);
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "cannot read " + path);
    }
  }

  std::uint64_t hash_region(int fd, std::uint64_t from, std::uint64_t len,
                            const std::string& path) {
    std::string tmp(len, '\0');
    std::uint64_t got = 0;
    while (got < len) {
      std::uint64_t n = read_at(fd, tmp.data() + got, len - got, from + got, path);
      if (n == 0) break;
      got += n;
    }
    return got == len ? hash_bytes(tmp.data(), len) : ~hash_bytes(tmp.data(), got);
  }

  bool same_prefix(int fd, const FileEntry& e, const std::string& path) {
    if (e.committed == 0) return true;
    if (hash_region(fd, 0, e.head_len, path) != e.head_hash) return false;
    const std::uint64_t edge = std::min<std::uint64_t>(FINGERPRINT, e.committed);
    return hash_region(fd, e.committed - edge, edge, path) == e.edge_hash;
  }

  // Reads lines from `from` to the end of the file.
  void read_lines(int fd, FileEntry& e, const std::string& path, std::uint64_t from,
                  double week_start) {
    // A long line grows the buffers for as long as it is read, not for the scanner's life.
    struct Shrink {
      State& s;
      ~Shrink() { s.release_line_memory(); }
    } shrink{*this};
    if (buf.size() < CHUNK + PAD) buf.resize(CHUNK + PAD);
    std::uint64_t base = from;  // file offset of buf[0]
    std::size_t carry = 0;      // bytes of an unfinished line at buf[0]
    bool skipping = false;      // inside a line longer than MAX_LINE, whose bytes are dropped
    e.committed = from;
    for (;;) {
      if (buf.size() < carry + CHUNK + PAD)
        buf.resize(std::max(buf.size() * 2, carry + CHUNK + PAD));
      const std::uint64_t got = read_at(fd, buf.data() + carry, CHUNK, base + carry, path);
      stats.bytes_parsed += got;
      if (got == 0) {
        if (carry > 0 && !skipping) {
          std::size_t hint = std::string_view::npos;
          find_line_end(buf.data(), 0, carry, hint);
          const std::size_t complete = e.recs.size();
          line(buf.data(), carry, buf.size(), hint, week_start, e.recs);
          e.tail = static_cast<std::uint32_t>(e.recs.size() - complete);
        }
        return;
      }
      const std::size_t filled = carry + static_cast<std::size_t>(got);
      char* data = buf.data();
      std::size_t pos = 0;
      for (;;) {
        std::size_t hint = std::string_view::npos;
        const std::size_t end = find_line_end(data, pos, filled, hint);
        if (end == filled) break;
        // A line feed after a carriage return ends an empty line, which counts for nothing.
        if (end > pos && !skipping && end - pos <= LogScanner::MAX_LINE)
          line(data + pos, end - pos, buf.size() - pos,
               hint == std::string_view::npos ? hint : hint - pos, week_start, e.recs);
        skipping = false;
        pos = end + 1;
      }
      if (pos > 0) e.committed = base + pos;
      if (drain) drain(e.recs);
      carry = filled - pos;
      if (skipping || carry > LogScanner::MAX_LINE) {
        // Too long to count: its bytes are dropped up to its end.
        skipping = true;
        base += filled;
        carry = 0;
        continue;
      }
      std::memmove(data, data + pos, carry);
      base += pos;
    }
  }

  // Allocates nothing: it also runs while an exception leaves read_lines.
  void release_line_memory() noexcept {
    if (buf.capacity() > CHUNK + PAD) std::vector<char>().swap(buf);
    if (repaired.capacity() > CHUNK) std::string().swap(repaired);
    backend->release_memory();
  }

  // Brings one file's entry up to date; false when the file could not be opened.
  bool refresh(FileEntry& e, const std::string& path, const FileStatus& st, double week_start,
               bool& changed) {
    const bool same_file = e.size >= 0 && e.dev == st.device && e.ino == st.file_id;
    const bool same_content = same_file && static_cast<std::uint64_t>(e.size) == st.size &&
                              e.mtime_s == st.modified.sec && e.mtime_ns == st.modified.nsec;
    const bool same_inode_change = e.ctime_s == st.changed.sec && e.ctime_ns == st.changed.nsec;
    if (same_content && same_inode_change) return true;
    // Something about the file changed, if only its permissions: a fresh scan would open it.
    if (before_open) before_open(path);
    const int fd = open_read_only(path);
    if (fd < 0) return false;
    struct Closer {
      int fd;
      ~Closer() { close_file(fd); }
    } closer{fd};
    e.ctime_s = st.changed.sec;
    e.ctime_ns = static_cast<std::uint32_t>(st.changed.nsec);
    if (same_content) return true;
    changed = true;
    ++stats.files_parsed;
    std::uint64_t from = 0;
    if (same_file && st.size >= e.committed && same_prefix(fd, e, path)) {
      from = e.committed;
      e.recs.resize(e.recs.size() - e.tail);  // the last line is read again, with what followed
    } else {
      e.recs.clear();
    }
    e.tail = 0;
    read_lines(fd, e, path, from, week_start);
    // A file read from its start has its lines at once, and the vector's spare room would stay
    // with it (a file that grows keeps it, for the lines still to come).
    if (from == 0 && e.recs.capacity() > e.recs.size() + e.recs.size() / 4) e.recs.shrink_to_fit();
    if (from == 0) {
      e.head_len = static_cast<std::uint16_t>(std::min<std::uint64_t>(FINGERPRINT, e.committed));
      e.head_hash = hash_region(fd, 0, e.head_len, path);
    }
    const std::uint64_t edge = std::min<std::uint64_t>(FINGERPRINT, e.committed);
    e.edge_hash = hash_region(fd, e.committed - edge, edge, path);
    e.dev = st.device;
    e.ino = st.file_id;
    e.size = static_cast<std::int64_t>(st.size);
    e.mtime_s = st.modified.sec;
    e.mtime_ns = static_cast<std::uint32_t>(st.modified.nsec);
    return true;
  }

  // ---- combining ----

  [[noreturn]] void fail(const std::string& rel, const Rec& r) {
    throw LogScanError(join_path(dir, rel) + ": " + std::string(strings.text(r.fault_text)));
  }

  Aggregates combine(double today_start, double week_start) {
    Aggregates agg;
    slots.clear();
    slot_of_pair.assign(strings.size(), -1);
    session_ids.clear();
    std::optional<std::string_view> latest_text;  // the latest project so far, if any
    double next = std::numeric_limits<double>::infinity();
    for (auto& file : files) {
      // A named reference, not a structured binding: the lambda below captures it, which
      // clang 14 does not allow for a binding.
      const std::string& rel = file.first;
      FileEntry& e = file.second;
      bool contributed = false;
      e.dead = 0;
      auto visit = [&](const Rec& r) {
        if (r.fault == Fault::ALWAYS) fail(rel, r);
        if (r.ts < week_start) {
          ++e.dead;
          return;
        }
        next = std::min(next, r.ts);
        if (r.fault == Fault::WEEK) fail(rel, r);
        const bool today = r.ts >= today_start;
        const Slot s{&r, today};
        if (r.pair != 0) {
          std::int32_t& at = slot_of_pair[r.pair];
          if (at < 0) {
            at = static_cast<std::int32_t>(slots.size());
            slots.push_back(s);
          } else {
            slots[static_cast<std::size_t>(at)] = s;
          }
        } else {
          slots.push_back(s);
        }
        if (!today) return;
        if (r.fault == Fault::TODAY) fail(rel, r);
        session_ids.push_back(r.session != 0 ? r.session : e.stem);
        contributed = true;
        if (r.ts > agg.latest_project_ts) {
          if (r.fault == Fault::LATEST) fail(rel, r);
          agg.latest_project_ts = r.ts;
          latest_text = strings.text(r.project != 0 ? r.project : e.folder);
        }
      };
      for (const Rec& r : e.recs) visit(r);
      if (contributed && (!latest_text || latest_text->empty()))
        latest_text = strings.text(e.folder);
    }
    for (const Slot& slot : slots) {
      const Rec& s = *slot.rec;
      const long long total = s.input + s.output + s.creation + s.read;  // checked when read
      agg.cost_week += s.cost;
      agg.by_model_week[s.family].second = add_checked(agg.by_model_week[s.family].second, total);
      if (!slot.today) continue;
      agg.cost_today += s.cost;
      agg.tokens_today = add_checked(agg.tokens_today, total);
      agg.input_today = add_checked(agg.input_today, s.input);
      agg.cache_creation_today = add_checked(agg.cache_creation_today, s.creation);
      agg.cache_read_today = add_checked(agg.cache_read_today, s.read);
      agg.by_model_today[s.family].second = add_checked(agg.by_model_today[s.family].second, total);
    }
    std::sort(session_ids.begin(), session_ids.end());
    session_ids.erase(std::unique(session_ids.begin(), session_ids.end()), session_ids.end());
    for (std::uint32_t id : session_ids) agg.sessions_today.emplace(strings.text(id));
    if (latest_text) agg.latest_project = std::string(*latest_text);
    next_drop = next;
    return agg;
  }

  // Lines that fell out of the week never count again; strings no line refers to are dropped.
  void prune(double week_start) {
    std::size_t live = 0;
    for (auto& [rel, e] : files) {
      auto old = [&](const Rec& r) { return r.fault != Fault::ALWAYS && r.ts < week_start; };
      if (e.dead > 32 && e.dead * 2 > e.recs.size()) {
        // The unterminated last line is read again when the file grows; its lines stay.
        const auto complete_end = e.recs.end() - e.tail;
        e.recs.erase(std::remove_if(e.recs.begin(), complete_end, old), complete_end);
        e.dead = 0;
      }
      live += 3 * e.recs.size() + 2;
    }
    if (strings.size() <= 2 * live + 4096) return;
    Interner fresh;
    auto move_id = [&](std::uint32_t& id) {
      if (id != 0) id = fresh.id(strings.text(id));
    };
    for (auto& [rel, e] : files) {
      move_id(e.stem);
      move_id(e.folder);
      for (Rec& r : e.recs) {
        move_id(r.pair);
        move_id(r.session);
        move_id(r.project);
        move_id(r.model);
        move_id(r.fault_text);
      }
    }
    strings = std::move(fresh);
    recent_session = RecentText();
    recent_cwd = RecentText();
    recent_pair = RecentText();
    recent_model = RecentText();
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
      if (before_open) before_open(path);
      const int fd = open_read_only(path);
      if (fd < 0) continue;
      struct Closer {
        int fd;
        ~Closer() { close_file(fd); }
      } closer{fd};
      // The interned texts live only as long as the lines that refer to them.
      drain = [&](std::vector<Rec>& recs) {
        for (const Rec& r : recs) {
          LoggedUsage u;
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
          fn(u);
        }
        recs.clear();
        strings = Interner();
        recent_session = RecentText();
        recent_cwd = RecentText();
        recent_pair = RecentText();
        recent_model = RecentText();
      };
      struct Done {
        State& s;
        ~Done() { s.drain = nullptr; }
      } done{*this};
      read_lines(fd, e, path, 0, always);
      drain(e.recs);  // what the unterminated last line gave
    }
  }

  Aggregates scan(const std::string& claude_dir, double now) {
    stats = Stats{};
    stats.parser = backend->name();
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
        e.stem = strings.id(repair_utf8(name.substr(0, name.size() - 6)));
        e.folder = strings.id(_project_basename(path));
      }
      bool opened = false;
      try {
        opened = refresh(e, path, st, week_start, changed);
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
    stats.buffer_bytes = buf.capacity() + repaired.capacity() + backend->capacity();
    for (const auto& [rel, e] : files) stats.records += e.recs.size();

    if (!changed && have_result && today_start == result_today_start && week_start <= next_drop) {
      stats.reused_result = true;
      return result;
    }
    have_result = false;
    Aggregates agg = combine(today_start, week_start);
    prune(week_start);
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
  state_->before_open = std::move(hook);
}

}  // namespace tolvo
