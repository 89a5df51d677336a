/*
 * Works out the mood and the event strip from one record's percentages, counts and credits.
 * _mood_and_events first updates the count baselines and rise times in MoodState, then picks the
 * mood, then collects the strip lines in a fixed order. _strip_with_waits takes that strip
 * afterwards and puts what Claude Code waits for on top.
 */
#include "record/mood.h"

#include <algorithm>
#include <cmath>

#include "core/countdown.h"
#include "core/hook_waits.h"
#include "core/rounding.h"
#include "platform_base/clock.h"
#include "record/record_internal.h"

namespace tolvo {
namespace {

// The strip's last resort when nothing else is worth a line.
constexpr const char* ALL_CLEAR = "All clear";
// The most lines the strip carries.
constexpr std::size_t STRIP_LINES = 6;

// How long a rise in the PR or issue count keeps the "New …" line and the surprised mood.
constexpr double EVENTS_NEW_WINDOW_S = 3600.0;

// A countdown of 0 minutes reads as none.
long long minutes_or_none(const std::optional<long long>& mins) {
  return mins && *mins != 0 ? *mins : -1;
}

}  // namespace

namespace detail {

std::pair<std::string, std::vector<std::string>> _mood_and_events(MoodState& state,
                                                                  const Record& fields) {
  const double s = static_cast<double>(fields.session_percent.value_or(0));
  const double w = static_cast<double>(fields.weekly_percent.value_or(0));
  const long long sr = minutes_or_none(fields.session_reset_minutes);
  const long long wr = minutes_or_none(fields.weekly_reset_minutes);
  const long long cpu = fields.credits_used.value_or(0);
  const long long cpa = fields.credits_pool.value_or(0);
  const double cpp = fields.credits_percent.value_or(0.0);
  const long long gi = fields.issues.value_or(0);
  const long long gp = fields.prs.value_or(0);
  const bool ge = fields.github_present.value_or(false);
  const bool cpr = fields.credits_present.value_or(false);
  // The fullest of the three sets the level, and a missing one counts as 0: session 30, weekly 62
  // and credits 10 give 62, which is "flirt" when there is no news.
  const double cap = std::max({s, w, cpp});
  const double t = now();

  bool new_pr = false;
  bool new_issue = false;
  if (ge) {
    MoodState::CountBaselines& prev = state.events_prev;
    MoodState::RiseTimes& seen_at = state.events_new_seen_at;
    // Both comparisons need the previous counts, so they must come before `prev` is overwritten.
    if (prev.prs && gp > *prev.prs) seen_at.pr = t;
    if (prev.issues && gi > *prev.issues) seen_at.issue = t;
    prev = {gi, gp};
    // After a rise at 1000 a record at 4599 still has the news and one at 4600 doesn't; another
    // rise in between restarts the window.
    new_pr = t - seen_at.pr < EVENTS_NEW_WINDOW_S;
    new_issue = t - seen_at.issue < EVENTS_NEW_WINDOW_S;
  } else {
    // The news flags stay false for this record, while the rise times are left as they are.
    state.events_prev = {};
  }

  std::string mood;
  // Tested from the top down, with news between the two highest levels: 85 with a new PR is
  // "surprised", 100 with one is "angry".
  if (cap >= 100) {
    mood = "angry";
  } else if (new_pr || new_issue) {
    mood = "surprised";
  } else if (cap >= 80) {
    mood = "buffeld";
  } else if (cap >= 50) {
    mood = "flirt";
  } else if (cap >= 25) {
    mood = "looking";
  } else {
    mood = "happy";
  }

  std::vector<std::string> evts;
  auto with_countdown = [](std::string text, long long mins) {
    std::string countdown = _format_reset(mins);
    if (!countdown.empty()) text += " - resets in " + countdown;
    return text;
  };
  const bool copilot = cpr && cpa > 0;
  const std::string copilot_line = "Copilot AI credits: " + std::to_string(cpu) + "/" +
                                   std::to_string(cpa) + " (" +
                                   std::to_string(round_half_even(cpp)) + "%)";
  if (w >= 50) {
    evts.push_back(
        with_countdown("Claude weekly: " + std::to_string(round_half_even(w)) + "%", wr));
  }
  if (s >= 50) {
    evts.push_back(
        with_countdown("Claude session: " + std::to_string(round_half_even(s)) + "%", sr));
  }
  // Credits from 50% up rank above the news; lower ones come near the end, if there is room. The
  // tests use the unrounded value, so 49.6 is placed as a low one although its line says 50%.
  if (copilot && cpp >= 50) evts.push_back(copilot_line);
  if (new_pr) evts.push_back("New PR - awaiting review (total " + std::to_string(gp) + ")");
  if (new_issue) {
    evts.push_back("New issue - assigned to you (total " + std::to_string(gi) + ")");
  }
  // The plain totals are a filler for when no line above applied.
  if (ge && evts.empty() && (gi != 0 || gp != 0)) {
    evts.push_back("GitHub: " + std::to_string(gi) + " issues - " + std::to_string(gp) + " PRs");
  }
  if (copilot && cpp < 50 && evts.size() < 4) evts.push_back(copilot_line);
  if (evts.empty()) evts.push_back(ALL_CLEAR);
  if (evts.size() > STRIP_LINES) evts.resize(STRIP_LINES);
  return {mood, evts};
}

std::vector<std::string> _strip_with_waits(std::vector<std::string> strip,
                                           const std::vector<HookEvent>& pending) {
  if (pending.empty()) return strip;
  std::optional<std::string> line;
  if (pending.size() == 1) {
    // Works on a copy, so the shortened place name appears in the line but not in the caller's
    // pending list.
    HookEvent shown = pending.front();
    shown.project = shown_text(hook_wait_place(shown), WAIT_PLACE_CHARS);
    line = hook_wait_line({shown});
  } else {
    line = hook_wait_line(pending);
  }
  // "All clear" would contradict a wait, so it makes way for the wait line.
  if (strip.size() == 1 && strip.front() == ALL_CLEAR) strip.clear();
  strip.insert(strip.begin(), *line);
  // A strip that already held six lines loses its last one to the line put in front.
  if (strip.size() > STRIP_LINES) strip.resize(STRIP_LINES);
  return strip;
}

}  // namespace detail
}  // namespace tolvo
