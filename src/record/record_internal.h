#pragma once

// The steps of record assembly, for the assembler, the demo record and their tests only: each
// field function fills its group of members from its source, and the rules after them read
// and drop typed members.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/hook_event.h"
#include "core/json.h"
#include "core/record.h"
#include "record/focus.h"
#include "record/mood.h"
#include "record/payload.h"
#include "record/source_caches.h"
#include "settings/settings_table.h"

namespace tolvo {

class LogScanner;
namespace remote_claude_logs {
class TotalsCache;
}

namespace detail {

// The Today members (cost_today … project) from the local logs merged with the remote hosts
// named in the settings. `scanner` keeps what it read between polls, so a poll reads only
// appended lines; `remote` the hosts' totals between fan-outs. Throws on any failure; record
// assembly logs it and leaves the members out.
Record today_from_logs(LogScanner& scanner, remote_claude_logs::TotalsCache& remote,
                       const Settings& cfg);

// github_present, issues and prs from the issue and PR counts (cached 300 s).
Record _github_fields(SourceCaches& caches, const Settings& cfg);

// Whether the CI block is on: the "ci" screen is enabled.
bool _ci_enabled(const Settings& cfg);

// ci_present and, when true, the headline run's status, repository, branch and workflow and
// the failing and waiting counts (cached 60 s). `runs` receives the run list of the cache entry
// that produced them (null when there is none), for auto-focus.
Record _ci_fields(SourceCaches& caches, const Settings& cfg, Json& runs);

// copilot_present and whichever seat and credit members there is data for.
Record _copilot_fields(SourceCaches& caches, const Settings& cfg);

// The apps value: the enabled screens in APP_REGISTRY order, joined by "," ("" when none).
std::string _apps_csv(const Settings& cfg);

// The changed value: true for the first record (no `last_change_sig` yet) and whenever one of
// the compared values changed since the previous record; stores the new signature.
bool _changed_since_last(std::optional<ChangeSignature>& last_change_sig, const Record& fields);

// An outside text as a record carries it: at most `max_chars` characters, and fewer when their
// escaped form would take more than 6 bytes a character (characters beyond U+FFFF take 12), so
// the keys that are never shed stay within the size budget.
std::string shown_text(std::string_view text, std::size_t max_chars);

// The record text within the size budget where the shedding steps allow; sheds from `fields`.
std::string _fit_payload(Record& fields);

// The mascot mood and the event strip (1 to 6 entries) for a record; updates the count
// baselines and rise times in `state`. Called once per record.
std::pair<std::string, std::vector<std::string>> _mood_and_events(MoodState& state,
                                                                  const Record& fields);

// Characters of a waiting session's place in the strip's head line, as many as the project key
// carries.
inline constexpr std::size_t WAIT_PLACE_CHARS = 24;

// The event strip with the head line of what waits (`pending` newest first, core/hook_waits.h)
// before the lines of the mood and event rule, within the strip's 6 entries. The rule's "All
// clear" stands only for a strip that is otherwise empty, so it goes behind a head line. Nothing
// waits: the rule's strip as it is.
std::vector<std::string> _strip_with_waits(std::vector<std::string> strip,
                                           const std::vector<HookEvent>& pending);

// The screen the device is to switch to now ("ci" or "github"), from the record being built,
// the settings and the run list of the CI cache entry that produced the record's CI members;
// moves the baselines in `state`.
std::optional<std::string> _detect_focus(FocusState& state, const Record& fields,
                                         const Settings& cfg, const Json& runs);

}  // namespace detail
}  // namespace tolvo
