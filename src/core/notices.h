#pragma once

// Desktop notices: what, in the records the device is sent, is worth telling the user once —
// a rate-limit window reaching a threshold, a window that had reached one starting over, the
// headline CI run turning to failure, a new review request or assigned issue. Pure rules over
// the records; the memory of what was told is a plain value the caller keeps (and saves, so a
// restart does not tell it again).

#include <optional>
#include <string>
#include <vector>

#include "core/hook_event.h"
#include "core/json.h"
#include "core/record.h"

namespace tolvo {

struct Notice {
  std::string summary;
  std::string body;
  bool operator==(const Notice&) const = default;
};

// One rate-limit window as the notices know it: identified by its reset instant.
struct NoticeWindow {
  long long reset_at = 0;  // seconds since the epoch, on a whole minute; 0: no window known
  long long reached = 0;   // the highest threshold told in this window, 0 for none
  bool operator==(const NoticeWindow&) const = default;
};

// The rate-limit figures of one reading, to tell a cached copy (the same figures again after a
// refused or failed probe) from a new reading.
struct LimitFigures {
  std::optional<long long> session_percent;
  std::optional<long long> session_reset_minutes;
  std::optional<long long> weekly_percent;
  std::optional<long long> weekly_reset_minutes;
  std::optional<std::string> session_status;
  bool operator==(const LimitFigures&) const = default;
};

struct NoticeMemory {
  NoticeWindow session;
  NoticeWindow weekly;
  // The headline CI run last seen: its state and which run it is ("repo · workflow · branch").
  std::optional<std::string> ci_status;
  std::optional<std::string> ci_run;
  // The GitHub counts last seen.
  std::optional<long long> issues;
  std::optional<long long> prs;
  // Not saved: the probe's cached copy lives only as long as the process that made it.
  std::optional<LimitFigures> last_limits;
  bool operator==(const NoticeMemory&) const = default;
};

// Two estimates of one window's reset instant differ by the minute the countdown is cut to and
// by the time a poll takes from the probe to the send; windows of one limit lie hours apart.
inline constexpr long long SAME_WINDOW_SLACK_S = 10 * 60;
// A window that reset longer ago than this (the program was not running) is not announced.
inline constexpr long long RESET_NOTICE_WITHIN_S = 60 * 60;

// The notices due for one record sent at `sent_at` (seconds since the epoch), given the
// thresholds in whole percent (any order; entries outside 1..100 are ignored); `memory` is
// brought up to date with it.
//
// - Session and weekly use: a window reaching a threshold it had not reached gives one notice,
//   for the highest threshold reached (a first reading already past 95 gives one notice, for
//   95, and 80 counts as told). A window is identified by its reset instant (sent_at plus the
//   countdown, on the whole minute), two instants within SAME_WINDOW_SLACK_S being one window.
//   A reading without a countdown continues the window known; a first one starts none.
// - A window that had reached the lowest threshold and is over (a reading shows another window,
//   or comes after its reset instant) gives a reset notice, unless it reset more than
//   RESET_NOTICE_WITHIN_S before the reading.
// - A reading that repeats the last one's rate-limit figures, and the zeros of a refused or
//   failed probe with nothing cached ("auth-error", "unavailable"), tell nothing of the windows.
// - The headline CI run turning to "fail" (from another state, or another run that fails) gives
//   one notice; the first run seen is taken as it is.
// - The review-request or assigned-issue count rising above the last count seen gives one
//   notice each; the first count seen is taken as it is. A record without a GitHub or CI block
//   leaves what was seen of it.
std::vector<Notice> notices_due(NoticeMemory& memory, const Record& record, double sent_at,
                                const std::vector<long long>& thresholds);

// The waits of Claude Code sessions already told: the ids of those still waiting, so at most one
// per session (core/hook_waits.h). Kept in memory only: a wait is over within half an hour, and
// an event is taken from the hook spool once, so a restart has nothing to tell again.
struct HookNoticeMemory {
  std::vector<std::string> told;
};

// The notice for one wait: "Claude needs you" / "Claude is done", the body its message (the
// summary when it has none) and where it is: "Claude needs your permission to use Bash — tolvo".
Notice hook_wait_notice(const HookEvent& wait);

// The notices due for the waits of one record sent at `now` (`pending`, newest first): one for
// each wait not told before, unless it is HOOK_WAIT_SECONDS old or more; `memory` is brought up
// to date with them.
std::vector<Notice> hook_notices_due(HookNoticeMemory& memory,
                                     const std::vector<HookEvent>& pending, double now);

// The memory as its state file holds it, and back. A value that is not such a memory, in whole
// or in part, reads as nothing remembered of that part.
Json notice_memory_json(const NoticeMemory& memory);
NoticeMemory notice_memory_from_json(const Json& stored);

}  // namespace tolvo
