#pragma once

// Reading one log file's lines into its entry: the whole file, or on from where the last read
// ended once a fingerprint of the bytes read shows they are still the same.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "logscan/claude_logs.h"
#include "logscan/claude_logs_lines.h"
#include "logscan/claude_logs_store.h"
#include "platform_base/dir_listing.h"

namespace tolvo::claude_logs_internal {

class FileReader {
 public:
  // Counted lines name their texts in `texts`; `stats` counts what each scan read. Both outlive
  // the reader.
  FileReader(LineTexts& texts, LogScanner::Stats& stats) : texts_(texts), stats_(stats) {}

  // Brings one file's entry up to date; false when the file could not be opened.
  bool refresh(FileEntry& e, const std::string& path, const FileStatus& st, double week_start,
               bool& changed);

  // Reads lines from `from` to the end of the file.
  void read_lines(int fd, FileEntry& e, const std::string& path, std::uint64_t from,
                  double week_start);

  const char* parser_name() const { return backend->name(); }
  // Memory the line buffers keep between reads.
  std::size_t buffer_bytes() const {
    return buf.capacity() + repaired.capacity() + backend->capacity();
  }

  // Run with a file's path right before it is opened (tests swap the file there).
  std::function<void(const std::string&)> before_open;
  // Set while a history scan hands the counted lines on chunk by chunk instead of keeping them.
  std::function<void(std::vector<Rec>&)> drain;
  // Run after each chunk read; it may throw to end the read (a stop).
  std::function<void()> after_chunk;

 private:
  LineTexts& texts_;
  LogScanner::Stats& stats_;
  std::unique_ptr<LineBackend> backend = make_line_backend();
  LineFacts facts;
  std::vector<char> buf;
  std::string repaired;
  std::string pair_key;

  Rec fault(Fault kind, const char* text, double ts = 0.0);
  void evaluate(const LineFacts& f, double week_start, std::vector<Rec>& out);
  void line(const char* p, std::size_t len, std::size_t capacity, std::size_t hint,
            double week_start, std::vector<Rec>& out);
  std::uint64_t read_at(int fd, char* dst, std::size_t n, std::uint64_t offset,
                        const std::string& path);
  std::uint64_t hash_region(int fd, std::uint64_t from, std::uint64_t len, const std::string& path);
  bool same_prefix(int fd, const FileEntry& e, const std::string& path);
  void release_line_memory() noexcept;
};

}  // namespace tolvo::claude_logs_internal
