#pragma once

// The latest record the worker sent to the device, handed to the window the way log lines and
// the status are: the link publishes each record it sent, the window's drain timer takes the
// newest. Any thread; one slot, so a window that looks seldom sees only the newest record.

#include <cstdint>
#include <optional>
#include <vector>

#include "core/hook_event.h"
#include "core/record.h"

namespace tolvo {

struct SentRecord {
  Record record;               // as made, before the size budget dropped anything
  double sent_at = 0;          // seconds since the Unix epoch
  std::uint64_t sequence = 0;  // 1 for the first record sent, then one more for each
  UsageFigures usage = UsageFigures::LIVE;
  long long interval = 0;  // seconds to the next poll as the link waits them (0: unknown)
  // The Claude Code sessions that waited for the user as the record was made, newest first.
  std::vector<HookEvent> waits = {};
};

// Replaces the slot's record (the sequence counts on).
void publish_sent_record(const Record& record, double sent_at,
                         UsageFigures usage = UsageFigures::LIVE, long long interval = 0,
                         std::vector<HookEvent> waits = {});

// A copy of the newest record sent, or nothing before the first.
std::optional<SentRecord> latest_sent_record();

// The newest record when it is newer than `seen` (a sequence taken before), else nothing: what
// a drain timer calls so that it does no work between records.
std::optional<SentRecord> sent_record_after(std::uint64_t seen);

}  // namespace tolvo
