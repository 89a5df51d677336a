/*
 * Holds one mutex-guarded slot that each publish overwrites and readers copy out whole, so no
 * caller keeps a reference into it.
 */
#include "core/sent_record.h"

#include <mutex>

namespace tolvo {
namespace {

std::mutex slot_mutex;
std::optional<SentRecord> slot;

}  // namespace

void publish_sent_record(const Record& record, double sent_at, UsageFigures usage,
                         long long interval, std::vector<HookEvent> waits) {
  std::lock_guard<std::mutex> lock(slot_mutex);
  // Counts on from the record being replaced, so emptying the slot would restart the sequence at
  // 1.
  const std::uint64_t next = slot ? slot->sequence + 1 : 1;
  slot = SentRecord{record, sent_at, next, usage, interval, std::move(waits)};
}

std::optional<SentRecord> latest_sent_record() {
  std::lock_guard<std::mutex> lock(slot_mutex);
  return slot;
}

std::optional<SentRecord> sent_record_after(std::uint64_t seen) {
  std::lock_guard<std::mutex> lock(slot_mutex);
  if (!slot || slot->sequence <= seen) return std::nullopt;
  return slot;
}

}  // namespace tolvo
