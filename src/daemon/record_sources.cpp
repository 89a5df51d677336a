#include "daemon/record_sources.h"

#include <algorithm>
#include <cmath>

#include "core/json.h"
#include "platform_base/clock.h"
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
                                 std::shared_ptr<AssemblerHandle> handle, std::string hook_spool)
    : assembler_(std::move(api_token), std::move(handle)), hook_spool_(std::move(hook_spool)) {}

bool AssemblerSource::take_hook_events() {
  return assembler_.take_hook_events(::tolvo::take_hook_events(hook_spool_, HOOK_SPOOL_MAX_FILES));
}

// Without figures to carry (the last poll failed) the change waits for the next poll, which
// asks anyway: a record of its own would have to ask the services out of turn.
bool AssemblerSource::tick() {
  if (!take_hook_events() || !assembler_.has_sources_read()) return false;
  hook_news_ = true;
  return true;
}

// The assembler reads the settings first, so a build that fails has read them too: the wait
// after it follows them as well.
PollRecord AssemblerSource::next() {
  if (!hook_news_) take_hook_events();  // a tick that ended the wait has just taken them
  const double started = now();
  // Woken by the hooks before the next poll is due: the figures of the last one serve.
  const bool between_polls =
      hook_news_ && last_asked_at_ && started - *last_asked_at_ < static_cast<double>(interval());
  hook_news_ = false;
  if (!between_polls) last_asked_at_ = started;
  const auto wait_after = [&] {
    const long long full = poll_wait_seconds(assembler_.settings());
    if (!between_polls) return full;
    const double left = *last_asked_at_ + static_cast<double>(full) - now();
    return std::clamp(static_cast<long long>(std::ceil(left)), 0LL, full);
  };
  try {
    PollRecord record = assembler_.build_payload(between_polls ? RecordAssembler::Sources::LAST_READ
                                                               : RecordAssembler::Sources::ASK);
    set_interval(wait_after());
    return record;
  } catch (...) {
    set_interval(wait_after());
    throw;
  }
}

void AssemblerSource::delivered(const PollRecord& record) {
  commit_queued_rename(assembler_.settings(), record);
}

}  // namespace tolvo
