#include "logscan/claude_logs_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/numbers.h"
#include "logscan/claude_logs_bytes.h"
#include "logscan/claude_logs_internal.h"
#include "platform_base/file_read.h"

namespace tolvo::claude_logs_internal {
namespace {

constexpr std::size_t CHUNK = std::size_t{1} << 18;
constexpr std::size_t PAD = 64;  // the byte scans and simdjson read this far past a line
constexpr std::uint16_t FINGERPRINT = 4096;

const char* const FAMILIES[] = {"opus", "sonnet", "haiku", "fable", "other"};

std::uint8_t family_index(const std::string& family) {
  for (std::uint8_t i = 0; i < 5; ++i)
    if (family == FAMILIES[i]) return i;
  return 4;
}

std::uint64_t hash_bytes(const char* p, std::size_t n) {
  std::uint64_t h = 1469598103934665603ULL;
  for (std::size_t i = 0; i < n; ++i) {
    h ^= static_cast<unsigned char>(p[i]);
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace

Rec FileReader::fault(Fault kind, const char* text, double ts) {
  Rec r;
  r.ts = ts;
  r.fault = kind;
  r.fault_text = texts_.strings.id(text);
  return r;
}

void FileReader::evaluate(const LineFacts& f, double week_start, std::vector<Rec>& out) {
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
  if (f.usage == Kind::BAD) return out.push_back(fault(Fault::WEEK, "usage is not an object", *ts));
  std::string_view model;
  if (f.msg_model == Kind::BAD) return out.push_back(fault(Fault::WEEK, "model is not text", *ts));
  if (f.msg_model == Kind::TEXT) {
    model = f.msg_model_text;
  } else if (f.model == Kind::BAD) {
    return out.push_back(fault(Fault::WEEK, "model is not text", *ts));
  } else if (f.model == Kind::TEXT) {
    model = f.model_text;
  }
  const auto [family, row] = classify_model(model);
  TokenCounts counts;
  long long* fields[] = {&counts.input, &counts.output, &counts.cache_creation, &counts.cache_read};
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
  WideSum total;
  total.add(counts.input).add(counts.output).add(counts.cache_creation).add(counts.cache_read);
  if (!total.to_int64()) return out.push_back(fault(Fault::WEEK, "token total out of range", *ts));

  Rec r;
  r.ts = *ts;
  r.cost = f.cost_kind == LineFacts::COST ? f.cost : _line_cost(counts, row);
  r.input = counts.input;
  r.output = counts.output;
  r.creation = counts.cache_creation;
  r.read = counts.cache_read;
  r.family = family_index(family);
  if (!model.empty()) r.model = texts_.recent_model.id_for(texts_.strings, model);
  if (f.session == Kind::BAD) {
    r.fault = Fault::TODAY;
    r.fault_text = texts_.strings.id("sessionId is not text");
  } else if (f.session == Kind::TEXT) {
    r.session = texts_.recent_session.id_for(texts_.strings, f.session_text);
  }
  if (f.cwd == Kind::BAD) {
    if (r.fault == Fault::NONE) {
      r.fault = Fault::LATEST;
      r.fault_text = texts_.strings.id("cwd is not text");
    }
  } else if (f.cwd == Kind::TEXT) {
    r.project = texts_.recent_cwd.id_of(texts_.strings, f.cwd_text,
                                        [](const std::string& cwd) { return cwd_project(cwd); });
  }
  if (f.message == Kind::OBJECT && !f.msg_id.empty() && !f.request_id.empty()) {
    pair_key = std::to_string(f.msg_id.size());
    pair_key += ':';
    pair_key += f.msg_id;
    pair_key += f.request_id;
    r.pair = texts_.recent_pair.id_for(texts_.strings, pair_key);
  }
  out.push_back(r);
}

// One line [p, p+len) whose first possible "assistant" is at p[hint].
void FileReader::line(const char* p, std::size_t len, std::size_t capacity, std::size_t hint,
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

std::uint64_t FileReader::read_at(int fd, char* dst, std::size_t n, std::uint64_t offset,
                                  const std::string& path) {
  for (;;) {
    const std::int64_t got = read_at_offset(fd, dst, n, offset);
    if (got >= 0) return static_cast<std::uint64_t>(got);
    if (errno == EINTR) continue;
    throw std::system_error(errno, std::generic_category(), "cannot read " + path);
  }
}

std::uint64_t FileReader::hash_region(int fd, std::uint64_t from, std::uint64_t len,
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

bool FileReader::same_prefix(int fd, const FileEntry& e, const std::string& path) {
  if (e.committed == 0) return true;
  if (hash_region(fd, 0, e.head_len, path) != e.head_hash) return false;
  const std::uint64_t edge = std::min<std::uint64_t>(FINGERPRINT, e.committed);
  return hash_region(fd, e.committed - edge, edge, path) == e.edge_hash;
}

// Reads lines from `from` to the end of the file.
void FileReader::read_lines(int fd, FileEntry& e, const std::string& path, std::uint64_t from,
                            double week_start) {
  // A long line grows the buffers for as long as it is read, not for the scanner's life.
  struct Shrink {
    FileReader& s;
    ~Shrink() { s.release_line_memory(); }
  } shrink{*this};
  if (buf.size() < CHUNK + PAD) buf.resize(CHUNK + PAD);
  std::uint64_t base = from;  // file offset of buf[0]
  std::size_t carry = 0;      // bytes of an unfinished line at buf[0]
  bool skipping = false;      // inside a line longer than MAX_LINE, whose bytes are dropped
  e.committed = from;
  for (;;) {
    if (buf.size() < carry + CHUNK + PAD) buf.resize(std::max(buf.size() * 2, carry + CHUNK + PAD));
    const std::uint64_t got = read_at(fd, buf.data() + carry, CHUNK, base + carry, path);
    stats_.bytes_parsed += got;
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
    if (after_chunk) after_chunk();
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
void FileReader::release_line_memory() noexcept {
  if (buf.capacity() > CHUNK + PAD) std::vector<char>().swap(buf);
  if (repaired.capacity() > CHUNK) std::string().swap(repaired);
  backend->release_memory();
}

// Brings one file's entry up to date; false when the file could not be opened.
bool FileReader::refresh(FileEntry& e, const std::string& path, const FileStatus& st,
                         double week_start, bool& changed) {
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
  ++stats_.files_parsed;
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

}  // namespace tolvo::claude_logs_internal
