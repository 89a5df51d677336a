/*
 * Turns the stored readings of one rate-limit window into two short texts: a forecast of when it
 * fills, and its use beside the time gone. Readings enter through PaceHistory::add, which keeps
 * them in time order and drops them all when a new window starts. Both texts first pass the same
 * gate, speaking(), so the code after it can rely on a known reset instant still ahead and on
 * enough readings.
 */
#include "core/pace.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "core/countdown.h"
#include "core/time.h"

namespace tolvo {
namespace {

// The window's readings when it may speak at `now`, else nothing.
const std::vector<PaceReading>* speaking(const PaceHistory& history, double now) {
  const auto& r = history.readings();
  if (!history.reset_at() || now >= *history.reset_at()) return nullptr;
  // This size check must come before front() and back(), which need a non-empty vector.
  if (r.size() < PACE_MIN_READINGS) return nullptr;
  if (r.back().at - r.front().at < PACE_MIN_HISTORY_SECONDS) return nullptr;
  // Points into the history itself, so it holds only until the next add().
  return &r;
}

std::string two_digits(int v) {
  return (v < 10 ? "0" : "") + std::to_string(v);
}

// "15:40", or "Thu 15:40" when the instant falls on another local day than `now`.
std::string local_hh_mm(double instant, double now) {
  static const char* const DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::tm at{};
  std::tm today{};
  if (!local_calendar(static_cast<std::time_t>(instant), at) ||
      !local_calendar(static_cast<std::time_t>(now), today)) {
    return "--:--";
  }
  std::string text = two_digits(at.tm_hour) + ":" + two_digits(at.tm_min);
  const bool same_day = at.tm_year == today.tm_year && at.tm_yday == today.tm_yday;
  if (!same_day && at.tm_wday >= 0 && at.tm_wday < 7)
    text = std::string(DAYS[at.tm_wday]) + " " + text;
  return text;
}

// "50 min", else the device's countdown form ("3h 5m", "2d 4h").
std::string lead_text(long long minutes) {
  if (minutes < 60) return std::to_string(minutes) + " min";
  return _format_reset(minutes);
}

}  // namespace

void PaceHistory::add(double at, double reset_at, double percent) {
  // The negated comparison also turns away a NaN reset instant, which `reset_at <= 0` would let
  // through.
  if (!(reset_at > 0) || !std::isfinite(at) || !std::isfinite(percent)) return;
  if (!readings_.empty() && at < readings_.back().at) return;
  // The stored instant stays that of the window's first reading, so the slack cannot creep along
  // with small shifts from poll to poll.
  const bool same_window = reset_at_ &&
                           std::fabs(reset_at - *reset_at_) <= PACE_RESET_SLACK_SECONDS &&
                           !readings_.empty() && percent >= readings_.back().percent;
  if (!same_window) {
    readings_.clear();
    reset_at_ = reset_at;
  }
  if (readings_.size() >= PACE_MAX_READINGS) readings_.erase(readings_.begin());
  readings_.push_back({at, percent});
}

std::optional<std::string> pace_forecast(const PaceHistory& history, double now) {
  const auto* r = speaking(history, now);
  if (!r) return std::nullopt;
  const PaceReading& last = r->back();
  if (last.percent >= 100) return std::nullopt;
  // The oldest reading of the recent stretch, but always at least the minimum history back.
  const double from = std::min(last.at - PACE_RECENT_SECONDS, last.at - PACE_MIN_HISTORY_SECONDS);
  const PaceReading* first = &r->front();
  for (const PaceReading& p : *r) {
    if (p.at >= from) {
      first = &p;
      break;
    }
  }
  // After a gap in polling the recent stretch can be too short: with readings at 0, 3000 and 3060
  // s it starts at 3000 and spans 60 s, so the rate is taken from 0 instead.
  if (last.at - first->at < PACE_MIN_HISTORY_SECONDS) first = &r->front();
  const double span = last.at - first->at;
  const double rate = span > 0 ? (last.percent - first->percent) / span : 0;  // percent a second
  const double reset = *history.reset_at();
  if (!(rate > 0)) return std::string("on pace");
  // From 60 % to 80 % in 1800 s, the last 20 % take another 1800 s; with the reset 4830 s after
  // the last reading, 3030 s remain, cut to 50 min.
  const double full_at = last.at + (100 - last.percent) / rate;
  if (full_at >= reset) return std::string("on pace");
  const long long before = static_cast<long long>((reset - full_at) / 60);
  return "at this pace: 100 % at " + local_hh_mm(full_at, now) + ", " + lead_text(before) +
         " before reset";
}

std::optional<std::string> pace_share(const PaceHistory& history, double now) {
  const auto* r = speaking(history, now);
  if (!r) return std::nullopt;
  const double length = history.window_seconds();
  const double start = *history.reset_at() - length;
  double gone = (now - start) / length * 100;
  // The start is derived from an estimated reset instant, so `now` may fall slightly before it.
  gone = std::max(0.0, std::min(100.0, gone));
  const char* name = length >= 86400 ? "week" : "session";
  return std::to_string(static_cast<long long>(r->back().percent)) + " % used, " +
         std::to_string(static_cast<long long>(gone)) + " % of the " + name + " gone";
}

}  // namespace tolvo
