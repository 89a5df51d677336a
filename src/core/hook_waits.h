#pragma once

// Which Claude Code sessions wait for the user, from the events their hooks leave
// (core/hook_event.h): a permission prompt, a question or a finished turn sets a session's wait,
// work going on or the session's end clears it, and no wait outlives HOOK_WAIT_SECONDS. Pure
// rules over the events and the time the caller passes; the texts the device's strip and the
// desktop show of them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/hook_event.h"

namespace tolvo {

// A wait is over this long after its event, answered or not; an older event sets none.
inline constexpr double HOOK_WAIT_SECONDS = 30 * 60;
// Sessions remembered at most. Past that the oldest goes, a session without a wait first.
inline constexpr std::size_t HOOK_WAIT_SESSIONS = 64;
// Characters of a session id that name a session whose project is not known.
inline constexpr std::size_t HOOK_SESSION_SHORT_CHARS = 8;

class HookWaits {
 public:
  // Takes the events (in the order they came) at `now`, then drops what is over; true when
  // what waits changed: a wait set, replaced by a newer one or cleared. Per session:
  // - an event of a wait kind sets the session's wait, replacing the one it had;
  // - WORK and END clear it;
  // - an event older than what the session last had, or HOOK_WAIT_SECONDS old or more, or
  //   without a session, changes nothing; one stamped later than `now` counts as made now.
  bool take(const std::vector<HookEvent>& events, double now);
  // Drops the waits (and the sessions) HOOK_WAIT_SECONDS old or more at `now`; true when a
  // wait went.
  bool expire(double now);

  // What waits, newest first: for each session, the event that set its wait.
  std::vector<HookEvent> pending() const;
  // Sessions remembered, waiting or not (at most HOOK_WAIT_SESSIONS).
  std::size_t sessions() const { return sessions_.size(); }

 private:
  struct Session {
    double last_at = 0;  // of the newest event the session has had
    std::uint64_t order = 0;
    std::optional<HookEvent> wait;
  };
  bool take_one(const HookEvent& event, double now);
  bool keep_bound();

  std::unordered_map<std::string, Session> sessions_;
  std::uint64_t order_ = 0;  // arrival order, for events of one instant
};

// Where a wait is: its project, or the first HOOK_SESSION_SHORT_CHARS characters of its session
// id when the project is not known.
std::string hook_wait_place(const HookEvent& wait);

// "Claude needs you" (a permission or a question) or "Claude is done".
std::string hook_wait_summary(const HookEvent& wait);

// The head line of the device's event strip while anything waits (`pending` newest first):
// "Claude needs you — tolvo", "Claude is done — tolvo", or for several sessions "Claude needs
// you — 3 sessions". Nothing when nothing waits. `place_chars` bounds the place's characters.
std::optional<std::string> hook_wait_line(const std::vector<HookEvent>& pending,
                                          std::size_t place_chars = HOOK_PROJECT_MAX);

}  // namespace tolvo
