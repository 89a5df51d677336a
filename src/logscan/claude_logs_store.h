#pragma once

// What the log scan keeps between polls: one entry per log file of the week with the counted
// lines read from it, and the texts those lines refer to, held once each.

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tolvo::claude_logs_internal {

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
// blocks: most are message and request ids met once per response. A short-lived set of texts
// (the lines of one read chunk) takes smaller blocks.
class Interner {
 public:
  static constexpr std::size_t BLOCK = 64 * 1024;
  explicit Interner(std::size_t block = BLOCK) : block_(block) { views_.emplace_back(); }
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
  // For texts that are only read from now on: lets go of the index that finds a text's number
  // (the texts and their numbers stay), on the thread that built it.
  void seal() { ids_ = {}; }

 private:
  std::string_view store(std::string_view s) {
    if (s.size() > block_ / 8) {
      large_.emplace_back(std::make_unique<char[]>(s.size()));
      std::memcpy(large_.back().get(), s.data(), s.size());
      return {large_.back().get(), s.size()};
    }
    if (blocks_.empty() || used_ + s.size() > block_) {
      blocks_.push_back(std::make_unique<char[]>(block_));
      used_ = 0;
    }
    char* at = blocks_.back().get() + used_;
    std::memcpy(at, s.data(), s.size());
    used_ += s.size();
    return {at, s.size()};
  }

  std::size_t block_;
  std::vector<std::unique_ptr<char[]>> blocks_, large_;
  std::size_t used_ = 0;
  std::vector<std::string_view> views_;
  std::unordered_map<std::string_view, std::uint32_t> ids_;
};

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

// The texts of the counted lines, and the last few met, which the next line likely repeats.
struct LineTexts {
  Interner strings;
  RecentText recent_session, recent_cwd, recent_pair, recent_model;

  // The recent texts refer to `strings` by number: they go whenever the numbers change.
  void forget_recent() {
    recent_session = RecentText();
    recent_cwd = RecentText();
    recent_pair = RecentText();
    recent_model = RecentText();
  }
  void clear() {
    strings = Interner();
    forget_recent();
  }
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

// The files of the week by path relative to the scan folder, in byte order: the order in which
// their lines are added up.
using FileTable = std::map<std::string, FileEntry>;

inline std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace tolvo::claude_logs_internal
