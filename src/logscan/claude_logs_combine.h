#pragma once

// Adding up the counted lines of the week's files into the totals, in the byte order of the
// files' paths, and dropping what can never count again.

#include <cstdint>
#include <string>
#include <vector>

#include "logscan/claude_logs.h"
#include "logscan/claude_logs_store.h"

namespace tolvo::claude_logs_internal {

// A counted line as the combination sees it; the line itself stays where it is held.
struct Slot {
  const Rec* rec;
  bool today;
  const std::string* file;  // its path relative to the scan folder
};

class WeekCombiner {
 public:
  // The files and texts of the scan in `dir`; all three outlive the combiner.
  WeekCombiner(FileTable& files, LineTexts& texts, const std::string& dir)
      : files(files), texts(texts), dir(dir) {}

  // The totals of the lines from `week_start` on, those from `today_start` on as today's.
  // Throws LogScanError for a line whose fault counts at that point.
  Aggregates combine(double today_start, double week_start);

  // Lines that fell out of the week never count again; strings no line refers to are dropped.
  void prune(double week_start);

  // Earliest time of a counted line as the last combination found: its result holds until then.
  double next_drop = 0.0;
  // What the last combination left out because a token sum would have left the 64-bit range:
  // one text per file ("PATH: N lines left out — token sum out of range").
  std::vector<std::string> left_out;

 private:
  FileTable& files;
  LineTexts& texts;
  const std::string& dir;
  // Scratch of combine(), kept: allocating it afresh costs a poll more than the combination.
  std::vector<Slot> slots;
  std::vector<std::int32_t> slot_of_pair;
  std::vector<std::uint32_t> session_ids;

  [[noreturn]] void fail(const std::string& rel, const Rec& r);
};

}  // namespace tolvo::claude_logs_internal
