#pragma once

// The keys of the device record: one row per key, in wire order, with the member that holds
// it, the group that produces it, its place in the demo record and what the size budget may
// shed of it. This is the only place that spells a key. Adding a key means a member in Record
// (core/record.h), its row here and the field function that fills the member; the encoder, the
// JSON reader and writer and the size budget follow from the table.

#include <array>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/record.h"

namespace tolvo {

// Who fills a key, in the order record assembly adds the groups.
enum class KeyGroup {
  USAGE,     // the rate-limit probe
  TODAY,     // the Claude Code logs, local and remote
  GITHUB,    // issue and PR counts
  CI,        // the CI status
  COPILOT,   // the Copilot seat and AI credits
  SETTINGS,  // the settings file
  CHANGE,    // the change flag
  NAME,      // the advertised name
  MOOD,      // the mood and event rule
  FOCUS,     // auto-focus
};

// What the size budget may do to a key: the step (1 first) at which it is cut to its first
// entry (lists only) and the step at which it is removed; 0 for never.
struct Shed {
  int to_one = 0;
  int remove = 0;
};

using RecordMember =
    std::variant<std::optional<long long> Record::*, std::optional<double> Record::*,
                 std::optional<bool> Record::*, std::optional<std::string> Record::*,
                 std::optional<std::vector<std::string>> Record::*>;

struct RecordKey {
  const char* key;
  RecordMember member;
  KeyGroup group;
  int demo = 0;  // place in the demo record, 1 first; 0 when the demo record lacks the key
  Shed shed = {};
};

// Rows in wire order: a built record carries its set members in this order.
inline constexpr std::array RECORD_KEYS = {
    RecordKey{"s", &Record::session_percent, KeyGroup::USAGE, 1},
    RecordKey{"sr", &Record::session_reset_minutes, KeyGroup::USAGE, 2},
    RecordKey{"w", &Record::weekly_percent, KeyGroup::USAGE, 3},
    RecordKey{"wr", &Record::weekly_reset_minutes, KeyGroup::USAGE, 4},
    RecordKey{"st", &Record::session_status, KeyGroup::USAGE, 5},
    RecordKey{"ok", &Record::usage_ok, KeyGroup::USAGE, 6},
    RecordKey{"c", &Record::cost_today, KeyGroup::TODAY, 7},
    RecordKey{"cw", &Record::cost_week, KeyGroup::TODAY, 8},
    RecordKey{"mo", &Record::opus_share, KeyGroup::TODAY, 9},
    RecordKey{"ms", &Record::sonnet_share, KeyGroup::TODAY, 10},
    RecordKey{"mh", &Record::haiku_share, KeyGroup::TODAY, 11},
    RecordKey{"mf", &Record::fable_share, KeyGroup::TODAY, 12},
    RecordKey{"mow", &Record::opus_share_week, KeyGroup::TODAY, 13},
    RecordKey{"msw", &Record::sonnet_share_week, KeyGroup::TODAY, 14},
    RecordKey{"mhw", &Record::haiku_share_week, KeyGroup::TODAY, 15},
    RecordKey{"mfw", &Record::fable_share_week, KeyGroup::TODAY, 16},
    RecordKey{"ch", &Record::cache_hit_percent, KeyGroup::TODAY, 17},
    RecordKey{"tk", &Record::tokens_today, KeyGroup::TODAY, 18},
    RecordKey{"se", &Record::sessions_today, KeyGroup::TODAY, 19},
    RecordKey{"pj", &Record::project, KeyGroup::TODAY, 20, {.remove = 8}},
    RecordKey{"ge", &Record::github_present, KeyGroup::GITHUB, 21},
    RecordKey{"gi", &Record::issues, KeyGroup::GITHUB, 22},
    RecordKey{"gp", &Record::prs, KeyGroup::GITHUB, 23},
    RecordKey{"cie", &Record::ci_present, KeyGroup::CI},
    RecordKey{"cis", &Record::ci_status, KeyGroup::CI},
    RecordKey{"cir", &Record::ci_repo, KeyGroup::CI, 0, {.remove = 6}},
    RecordKey{"cib", &Record::ci_branch, KeyGroup::CI, 0, {.remove = 5}},
    RecordKey{"ciw", &Record::ci_workflow, KeyGroup::CI, 0, {.remove = 3}},
    RecordKey{"cif", &Record::ci_failing, KeyGroup::CI},
    RecordKey{"ciq", &Record::ci_waiting, KeyGroup::CI},
    RecordKey{"cp", &Record::copilot_present, KeyGroup::COPILOT, 25},
    RecordKey{"cps", &Record::copilot_seat, KeyGroup::COPILOT, 26},
    RecordKey{"cpw", &Record::copilot_last_active, KeyGroup::COPILOT, 27, {.remove = 7}},
    RecordKey{"cpe", &Record::copilot_editor, KeyGroup::COPILOT, 28},
    RecordKey{"cpr", &Record::credits_present, KeyGroup::COPILOT, 29},
    RecordKey{"cpp", &Record::credits_percent, KeyGroup::COPILOT, 34},
    RecordKey{"cpu", &Record::credits_used, KeyGroup::COPILOT, 30},
    RecordKey{"cpa", &Record::credits_pool, KeyGroup::COPILOT, 31},
    RecordKey{"cpsu", &Record::credits_scope, KeyGroup::COPILOT},
    RecordKey{"cpm", &Record::credits_top_model, KeyGroup::COPILOT, 32, {.remove = 1}},
    RecordKey{"br", &Record::brightness, KeyGroup::SETTINGS, 24},
    RecordKey{"apps", &Record::apps, KeyGroup::SETTINGS, 33},
    RecordKey{"tac", &Record::show_cost, KeyGroup::SETTINGS},
    RecordKey{"tch", &Record::show_cache, KeyGroup::SETTINGS},
    RecordKey{"ps", &Record::power_save, KeyGroup::SETTINGS},
    RecordKey{"pst", &Record::power_save_seconds, KeyGroup::SETTINGS},
    RecordKey{"chg", &Record::changed, KeyGroup::CHANGE},
    RecordKey{"nm", &Record::device_name, KeyGroup::NAME},
    RecordKey{"md", &Record::mood, KeyGroup::MOOD, 35},
    RecordKey{"evts", &Record::events, KeyGroup::MOOD, 36, {.to_one = 2, .remove = 4}},
    RecordKey{"fc", &Record::focus, KeyGroup::FOCUS},
};

}  // namespace tolvo
