#include "daemon/record_sources.h"

#include "core/json.h"
#include "settings/config.h"

namespace tolvo {
namespace {

// After a delivery: a rename was queued in the settings the record was built from, so it may
// be the one the record carried. With none queued there is nothing to commit, and the file is
// not read again; a rename queued since then waits for the record that carries it.
void commit_queued_rename(const Settings& built_from, const PollRecord& delivered) {
  if (strip(built_from.pending_name).empty()) return;
  _commit_pending_rename(delivered.name);
}

}  // namespace

PollRecord DemoSource::next() {
  settings_ = load_settings_stored();  // the demo record needs no token
  set_interval(poll_wait_seconds(settings_));
  Record record = demo_record(mood_);
  std::string text = encode_record(record, RecordOrder::DEMO);
  return {std::move(text), std::nullopt, std::move(record)};
}

void DemoSource::delivered(const PollRecord& record) {
  commit_queued_rename(settings_, record);
}

AssemblerSource::AssemblerSource(std::optional<std::string> api_token,
                                 std::shared_ptr<AssemblerHandle> handle)
    : assembler_(std::move(api_token), std::move(handle)) {}

// The assembler reads the settings first, so a build that fails has read them too: the wait
// after it follows them as well.
PollRecord AssemblerSource::next() {
  try {
    PollRecord record = assembler_.build_payload();
    set_interval(poll_wait_seconds(assembler_.settings()));
    return record;
  } catch (...) {
    set_interval(poll_wait_seconds(assembler_.settings()));
    throw;
  }
}

void AssemblerSource::delivered(const PollRecord& record) {
  commit_queued_rename(assembler_.settings(), record);
}

}  // namespace tolvo
