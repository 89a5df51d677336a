#pragma once

// The device record: one typed member per key, absent (std::nullopt) when the record does not
// carry the key; the record never carries null. Wire order, key names and the size budget's
// drop order live in the key table (core/record_keys.h), so a member here is all the rest of
// the daemon sees of a key.

#include <optional>
#include <string>
#include <vector>

#include "core/hook_event.h"
#include "core/json.h"

namespace tolvo {

struct Record {
  // Claude rate limits, from the usage probe.
  std::optional<long long> session_percent;        // 5-hour window, whole percent
  std::optional<long long> session_reset_minutes;  // 0 without a reset time
  std::optional<long long> weekly_percent;         // 7-day window, whole percent
  std::optional<long long> weekly_reset_minutes;   // 0 without a reset time
  std::optional<std::string> session_status;       // the service's word, or ours
  std::optional<bool> usage_ok;                    // always true when set

  // Today: Claude Code logs of this machine plus the remote hosts.
  std::optional<double> cost_today;  // US dollars, 3 decimals
  std::optional<double> cost_week;   // rolling 7 days, 2 decimals
  // Whole-percent shares of the tokens per model family, today and over the week.
  std::optional<long long> opus_share;
  std::optional<long long> sonnet_share;
  std::optional<long long> haiku_share;
  std::optional<long long> fable_share;
  std::optional<long long> opus_share_week;
  std::optional<long long> sonnet_share_week;
  std::optional<long long> haiku_share_week;
  std::optional<long long> fable_share_week;
  std::optional<long long> cache_hit_percent;
  std::optional<long long> tokens_today;
  std::optional<long long> sessions_today;
  std::optional<std::string> project;  // of the latest activity, may be empty

  // GitHub counts.
  std::optional<bool> github_present;
  std::optional<long long> issues;  // open issues assigned to the user
  std::optional<long long> prs;     // open pull requests awaiting the user

  // CI: the headline run of the watched repositories.
  std::optional<bool> ci_present;
  std::optional<std::string> ci_status;  // "ok", "fail", "run", "wait", "none"
  std::optional<std::string> ci_repo;
  std::optional<std::string> ci_branch;
  std::optional<std::string> ci_workflow;
  std::optional<long long> ci_failing;  // repositories whose latest run failed
  std::optional<long long> ci_waiting;  // repositories whose latest run waits for an approval

  // Copilot seat and AI credits.
  std::optional<bool> copilot_present;
  std::optional<std::string> copilot_seat;         // "active", "idle", "inactive", "off"
  std::optional<std::string> copilot_last_active;  // "5 min ago", or an em dash
  std::optional<std::string> copilot_editor;
  std::optional<bool> credits_present;           // true only
  std::optional<double> credits_percent;         // of the monthly pool, 1 decimal
  std::optional<long long> credits_used;         // whole credits
  std::optional<long long> credits_pool;         // monthly included credits
  std::optional<std::string> credits_scope;      // "org" or "enterprise"
  std::optional<std::string> credits_top_model;  // may be empty

  // From the settings.
  std::optional<long long> brightness;  // percent, 10..100
  std::optional<std::string> apps;      // enabled screens, comma-separated
  std::optional<bool> show_cost;        // Today screen: the cost panel
  std::optional<bool> show_cache;       // Today screen: the cache-hit rate
  std::optional<bool> power_save;
  std::optional<long long> power_save_seconds;  // idle time before the backlight goes off

  std::optional<bool> changed;                     // a compared value moved since the last record
  std::optional<std::string> device_name;          // the name the device is to advertise
  std::optional<std::string> mood;                 // of the mascot
  std::optional<std::vector<std::string>> events;  // the event strip, 1 to 6 lines
  std::optional<std::string> focus;                // "ci" or "github": the screen to show now

  bool operator==(const Record&) const = default;
};

// Where a record's rate-limit figures come from: this poll's probe, or the last good copy
// handed out again because the usage service refused the probe (401, 403) or was in trouble
// (429, 5xx) and sent no figures. A copy's countdowns are those of the poll that stored it.
enum class UsageFigures { LIVE, COPY_AFTER_REFUSAL, COPY_AFTER_TROUBLE };

// One poll's record as it goes to a link: its encoded text (without the line feed) and the
// device name it asks the device to advertise (absent when it carries none), so that only a
// delivered rename is committed.
struct PollRecord {
  std::string text;
  std::optional<std::string> name;
  // The record as it was made, before the size budget dropped anything: what the desktop shows
  // of it (absent for a record made without one).
  std::optional<Record> fields;
  UsageFigures usage = UsageFigures::LIVE;
  // The Claude Code sessions that wait for the user as the record was made, newest first
  // (core/hook_waits.h): the desktop lists them; the device has only the strip's head line.
  std::vector<HookEvent> waits = {};
};

// The order a record's members go on the wire: the key table's, or the demo record's own.
enum class RecordOrder { WIRE, DEMO };

// Compact one-line JSON of the set members, pure ASCII (lower-case \u escapes, DEL included,
// surrogate pairs beyond U+FFFF), doubles in shortest round-trip form always with a fractional
// part. Throws std::invalid_argument for a double that is no finite number.
std::string encode_record(const Record& record, RecordOrder order = RecordOrder::WIRE);

// The same encoding for any JSON value (objects in their member order).
std::string encode_json(const Json& value);

// Appends the JSON form of one string to `out`, escaped as the record encoder does.
void encode_json_string(const std::string& text, std::string& out);

// The set members as a JSON object in wire order.
Json record_json(const Record& record);

// A record from a JSON object of record keys. Throws std::invalid_argument for a key outside
// the table or a value of the wrong kind (an integer key takes only whole numbers).
Record record_from_json(const Json& object);

// Every member that `more` sets, set in `into` as well.
void add_members(Record& into, const Record& more);

}  // namespace tolvo
