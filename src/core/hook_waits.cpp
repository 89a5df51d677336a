/*
 * Keeps one entry per session in sessions_: the time of its newest event and, while it waits, the
 * event that set the wait. take feeds events one by one to take_one, which updates an entry and
 * then has keep_bound hold the map to its limit; expire runs once at the end. pending gives out
 * sorted copies, from which the text functions build their lines. The caller supplies the time,
 * and nothing here locks.
 */
#include "core/hook_waits.h"

#include <algorithm>
#include <cmath>

#include "core/utf8.h"

namespace tolvo {
namespace {

// Whether an event of this kind sets a wait (PERMISSION, QUESTION, DONE) rather than clearing
// one (WORK, END).
bool sets_hook_wait(HookKind kind) {
  return kind == HookKind::PERMISSION || kind == HookKind::QUESTION || kind == HookKind::DONE;
}

}  // namespace

bool HookWaits::take(const std::vector<HookEvent>& events, double now) {
  bool changed = false;
  // take_one stands left of the || so that it runs for each event; the other way round, the first
  // change would skip the rest.
  for (const HookEvent& event : events) changed = take_one(event, now) || changed;
  return expire(now) || changed;
}

bool HookWaits::take_one(const HookEvent& event, double now) {
  // A NaN time would pass the comparisons below, as each of them is false for NaN.
  if (event.session.empty() || !std::isfinite(event.at)) return false;
  const double at = std::min(event.at, now);
  if (now - at >= HOOK_WAIT_SECONDS) return false;
  auto found = sessions_.find(event.session);
  if (found != sessions_.end() && at < found->second.last_at) return false;  // overtaken
  Session& session = found != sessions_.end() ? found->second : sessions_[event.session];
  session.last_at = at;
  session.order = ++order_;
  bool changed = false;
  if (sets_hook_wait(event.kind)) {
    HookEvent wait = event;
    wait.at = at;
    changed = session.wait != wait;
    session.wait = std::move(wait);
  } else if (session.wait) {
    session.wait.reset();
    changed = true;
  }
  // Comes last because it may erase the entry `session` refers to, and stands left of the || so
  // that the bound holds even when `changed` is true.
  return keep_bound() || changed;
}

// One session past the bound at most (one comes in at a time): the oldest without a wait goes,
// as it is kept only to turn away its late events; else the oldest. True when a wait went.
bool HookWaits::keep_bound() {
  if (sessions_.size() <= HOOK_WAIT_SESSIONS) return false;
  auto older = [](const auto& a, const auto& b) {
    return a.second.last_at != b.second.last_at ? a.second.last_at < b.second.last_at
                                                : a.second.order < b.second.order;
  };
  auto oldest = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    // If 64 sessions wait and a WORK event adds a 65th, that new one is the only entry without a
    // wait and goes itself.
    if (it->second.wait) continue;
    if (oldest == sessions_.end() || older(*it, *oldest)) oldest = it;
  }
  if (oldest == sessions_.end())
    oldest = std::min_element(sessions_.begin(), sessions_.end(), older);
  const bool had_wait = oldest->second.wait.has_value();
  sessions_.erase(oldest);
  return had_wait;
}

bool HookWaits::expire(double now) {
  bool changed = false;
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    const Session& s = it->second;
    const bool wait_over = s.wait && now - s.wait->at >= HOOK_WAIT_SECONDS;
    if (wait_over) changed = true;
    // A session whose wait was cleared stays until its last event is this old, so that late events
    // can still be turned away by last_at.
    if (now - s.last_at >= HOOK_WAIT_SECONDS) {
      it = sessions_.erase(it);
    } else {
      if (wait_over) it->second.wait.reset();
      ++it;
    }
  }
  return changed;
}

std::vector<HookEvent> HookWaits::pending() const {
  std::vector<const Session*> waiting;
  for (const auto& [id, s] : sessions_) {
    if (s.wait) waiting.push_back(&s);
  }
  std::sort(waiting.begin(), waiting.end(), [](const Session* a, const Session* b) {
    return a->wait->at != b->wait->at ? a->wait->at > b->wait->at : a->order > b->order;
  });
  std::vector<HookEvent> out;
  out.reserve(waiting.size());
  for (const Session* s : waiting) out.push_back(*s->wait);
  return out;
}

std::string hook_wait_place(const HookEvent& wait) {
  if (!wait.project.empty()) return wait.project;
  return std::string(first_code_points(wait.session, HOOK_SESSION_SHORT_CHARS));
}

std::string hook_wait_summary(const HookEvent& wait) {
  return wait.kind == HookKind::DONE ? "Claude is done" : "Claude needs you";
}

std::optional<std::string> hook_wait_line(const std::vector<HookEvent>& pending,
                                          std::size_t place_chars) {
  if (pending.empty()) return std::nullopt;
  // Several waits read "Claude needs you" whatever their kinds, even when all are DONE.
  if (pending.size() > 1) {
    return "Claude needs you — " + std::to_string(pending.size()) + " sessions";
  }
  const HookEvent& wait = pending.front();
  return hook_wait_summary(wait) + " — " +
         std::string(first_code_points(hook_wait_place(wait), place_chars));
}

}  // namespace tolvo
