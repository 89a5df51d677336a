/*
 * Decides which desktop notices a record or a list of hook waits calls for, by comparing it with a
 * memory the caller keeps and passes back in. notices_due runs the session and weekly limits, then
 * CI, then GitHub; each step appends its notices and updates its part of the memory, so records
 * must come in the order they were sent. notice_memory_json and notice_memory_from_json carry that
 * memory through storage. Hook waits have a separate memory of the ids already told.
 */
#include "core/notices.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/countdown.h"
#include "core/hook_waits.h"

namespace tolvo {
namespace {

// What differs between the two limits in their notices.
struct LimitWords {
  const char* name;    // "Session", "Weekly"
  const char* window;  // how the body names the window
  const char* reset_summary;
  const char* reset_body;
};

constexpr LimitWords SESSION_WORDS = {"Session", "of the 5-hour session limit",
                                      "Session limit reset — full speed again",
                                      "A new 5-hour window has started."};
constexpr LimitWords WEEKLY_WORDS = {"Weekly", "of the weekly limit",
                                     "Weekly limit reset — a fresh week ahead",
                                     "A new 7-day window has started."};

// The probe's zeros when it was refused or failed with nothing cached: no reading of a window.
bool says_nothing_of_windows(const Record& r) {
  const std::string status = r.session_status.value_or("");
  return status == "auth-error" || status == "unavailable";
}

LimitFigures figures_of(const Record& r) {
  return {r.session_percent, r.session_reset_minutes, r.weekly_percent, r.weekly_reset_minutes,
          r.session_status};
}

// The reset instant a countdown implies, on the whole minute; 0 without a countdown.
long long reset_instant(std::optional<long long> minutes, double sent_at) {
  if (!minutes || *minutes <= 0) return 0;
  // Rounding to the minute gives records sent seconds apart mostly the same instant: sent at 1000
  // with 10 minutes left is 1600, stored as 1620.
  return std::llround((sent_at + static_cast<double>(*minutes) * 60.0) / 60.0) * 60;
}

void limit_notices(NoticeWindow& window, const LimitWords& words, std::optional<long long> percent,
                   std::optional<long long> minutes, double sent_at,
                   const std::vector<long long>& thresholds, std::vector<Notice>& out) {
  if (!percent) return;
  const long long reset_at = reset_instant(minutes, sent_at);
  if (window.reset_at != 0) {
    // The window has changed when its reset instant moved by more than the slack, or when the
    // stored instant has passed by more than the slack; the second test works without a countdown
    // too.
    const bool other_window =
        reset_at != 0 && std::llabs(reset_at - window.reset_at) > SAME_WINDOW_SLACK_S;
    const bool past_reset = sent_at > static_cast<double>(window.reset_at + SAME_WINDOW_SLACK_S);
    if (other_window || past_reset) {
      const bool recent = sent_at - static_cast<double>(window.reset_at) < RESET_NOTICE_WITHIN_S;
      // A reset is news only if the old window had reached a threshold and the reset is not long
      // past. `thresholds` is sorted, so front() is the lowest.
      if (!thresholds.empty() && window.reached >= thresholds.front() && recent)
        out.push_back({words.reset_summary, words.reset_body});
      // Clearing here lets the code below take up the new window in the same call, so a reset
      // notice and a threshold notice can both come from one record.
      window = {};
    }
  }
  if (window.reset_at == 0) {
    if (reset_at == 0) return;
    // Set once per window: later countdowns within the slack do not move it, so small shifts
    // cannot add up unnoticed.
    window.reset_at = reset_at;
  }
  long long highest = 0;
  for (long long t : thresholds) {
    // Only the highest newly reached threshold is told: with 80 and 95 and nothing reached, 96 %
    // gives one notice, for 95, and 80 is not told in this window any more.
    if (t > window.reached && *percent >= t) highest = std::max(highest, t);
  }
  if (highest == 0) return;
  window.reached = highest;
  std::string body = std::to_string(*percent) + " % " + words.window + " used";
  const std::string countdown = _format_reset(minutes && *minutes > 0 ? minutes : std::nullopt);
  body += countdown.empty() ? "." : " — resets in " + countdown + ".";
  out.push_back({std::string(words.name) + " limit at " + std::to_string(highest) + " %", body});
}

std::string ci_run_of(const Record& r) {
  return r.ci_repo.value_or("") + " · " + r.ci_workflow.value_or("") + " · " +
         r.ci_branch.value_or("");
}

void ci_notices(NoticeMemory& memory, const Record& r, std::vector<Notice>& out) {
  if (!r.ci_present.value_or(false) || !r.ci_status) return;
  const std::string run = ci_run_of(r);
  const bool known = memory.ci_status.has_value();
  const bool failed_now = *r.ci_status == "fail";
  const bool failed_before = memory.ci_status == "fail" && memory.ci_run == run;
  // A first record that already shows a failure only fills the memory. After that a failure is
  // told when the last status was not "fail" or belonged to another repository, workflow or
  // branch.
  if (known && failed_now && !failed_before) {
    const std::string repo = r.ci_repo.value_or("");
    std::string body = r.ci_workflow.value_or("The workflow");
    if (r.ci_branch && !r.ci_branch->empty()) body += " on " + *r.ci_branch;
    body += " failed.";
    const long long failing = r.ci_failing.value_or(0);
    if (failing > 1) body += " " + std::to_string(failing) + " repositories are failing.";
    out.push_back({repo.empty() ? std::string("CI run failed") : "CI run failed: " + repo, body});
  }
  memory.ci_status = r.ci_status;
  memory.ci_run = run;
}

std::string plural(long long n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

void github_notices(NoticeMemory& memory, const Record& r, std::vector<Notice>& out) {
  if (!r.github_present.value_or(false)) return;
  if (r.prs && memory.prs && *r.prs > *memory.prs) {
    out.push_back({"New review request",
                   plural(*r.prs, "pull request waits", "pull requests wait") + " on you."});
  }
  if (r.issues && memory.issues && *r.issues > *memory.issues) {
    out.push_back({"New issue assigned to you",
                   plural(*r.issues, "open issue is", "open issues are") + " assigned to you."});
  }
  // Lower counts are stored as well: after 3, 1, 2 the step from 1 to 2 is told. A record without
  // a count keeps the old one.
  if (r.prs) memory.prs = r.prs;
  if (r.issues) memory.issues = r.issues;
}

// The thresholds in use: whole percents 1..100, lowest first, each once.
std::vector<long long> usable(const std::vector<long long>& thresholds) {
  std::vector<long long> out;
  for (long long t : thresholds) {
    if (t >= 1 && t <= 100) out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A whole number of a stored object, when it is one.
std::optional<long long> whole(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_number_integer()) return std::nullopt;
  return v->get<long long>();
}

std::optional<std::string> text(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

NoticeWindow window_from_json(const Json* stored) {
  if (!stored) return {};
  NoticeWindow w;
  w.reset_at = std::max(0LL, whole(*stored, "reset_at").value_or(0));
  w.reached = std::clamp(whole(*stored, "reached").value_or(0), 0LL, 100LL);
  if (w.reset_at == 0) w.reached = 0;
  return w;
}

}  // namespace

std::vector<Notice> notices_due(NoticeMemory& memory, const Record& record, double sent_at,
                                const std::vector<long long>& thresholds) {
  std::vector<Notice> out;
  const std::vector<long long> in_use = usable(thresholds);
  const LimitFigures figures = figures_of(record);
  // Figures equal to the last record's are taken for a repeat and skip the limits. Counted from a
  // later sent_at, the same minutes give a later instant: 90 minutes repeated half an hour on
  // would move the reset by half an hour and could pass for a new window.
  const bool copy = memory.last_limits == figures;
  if (!copy && !says_nothing_of_windows(record)) {
    limit_notices(memory.session, SESSION_WORDS, record.session_percent,
                  record.session_reset_minutes, sent_at, in_use, out);
    limit_notices(memory.weekly, WEEKLY_WORDS, record.weekly_percent, record.weekly_reset_minutes,
                  sent_at, in_use, out);
  }
  memory.last_limits = figures;
  ci_notices(memory, record, out);
  github_notices(memory, record, out);
  return out;
}

Json notice_memory_json(const NoticeMemory& memory) {
  Json out = Json::object();
  for (const auto& [key, w] : {std::pair{"session", &memory.session}, {"weekly", &memory.weekly}})
    out[key] = Json{{"reset_at", w->reset_at}, {"reached", w->reached}};
  if (memory.ci_status) out["ci_status"] = *memory.ci_status;
  if (memory.ci_run) out["ci_run"] = *memory.ci_run;
  if (memory.issues) out["issues"] = *memory.issues;
  if (memory.prs) out["prs"] = *memory.prs;
  return out;
}

NoticeMemory notice_memory_from_json(const Json& stored) {
  NoticeMemory m;
  // Anything but an object gives an empty memory, and the first record then only fills in the CI
  // status and the counts without a notice.
  if (!stored.is_object()) return m;
  m.session = window_from_json(member(stored, "session"));
  m.weekly = window_from_json(member(stored, "weekly"));
  m.ci_status = text(stored, "ci_status");
  m.ci_run = text(stored, "ci_run");
  m.issues = whole(stored, "issues");
  m.prs = whole(stored, "prs");
  return m;
}

Notice hook_wait_notice(const HookEvent& wait) {
  const std::string summary = hook_wait_summary(wait);
  return {summary, (wait.message.empty() ? summary : wait.message) + " — " + hook_wait_place(wait)};
}

std::vector<Notice> hook_notices_due(HookNoticeMemory& memory,
                                     const std::vector<HookEvent>& pending, double now) {
  std::vector<Notice> out;
  std::vector<std::string> told;
  for (const HookEvent& wait : pending) {
    const bool known =
        std::find(memory.told.begin(), memory.told.end(), wait.id) != memory.told.end();
    // A wait that is already over is marked as told without a notice.
    if (!known && now - wait.at < HOOK_WAIT_SECONDS) out.push_back(hook_wait_notice(wait));
    told.push_back(wait.id);
  }
  // Replaces the list, so it holds just the ids still pending and cannot grow beyond them.
  memory.told = std::move(told);
  return out;
}

}  // namespace tolvo
