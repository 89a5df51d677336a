#pragma once

// Pace: where the use of one rate-limit window is heading. The readings of a window (one per
// poll) are kept under its reset instant; a reading with another reset instant, or a use lower
// than the last, starts a new window, so nothing is ever extrapolated across a reset.

#include <optional>
#include <string>
#include <vector>

namespace tolvo {

inline constexpr double SESSION_WINDOW_SECONDS = 5 * 3600.0;
inline constexpr double WEEK_WINDOW_SECONDS = 7 * 86400.0;
// A window says nothing before it has this much history and this many readings.
inline constexpr double PACE_MIN_HISTORY_SECONDS = 600;
inline constexpr std::size_t PACE_MIN_READINGS = 3;
// The recent rate: the readings of this last stretch of the window's history.
inline constexpr double PACE_RECENT_SECONDS = 1800;
// Reset instants are known to the minute (a countdown in whole minutes), so two readings of one
// window may put its reset this far apart.
inline constexpr double PACE_RESET_SLACK_SECONDS = 150;
// Readings kept per window; a window of a week read every 5 s would otherwise grow unbounded.
inline constexpr std::size_t PACE_MAX_READINGS = 4096;

struct PaceReading {
  double at = 0;       // seconds since the epoch
  double percent = 0;  // use of the window
};

class PaceHistory {
 public:
  explicit PaceHistory(double window_seconds) : window_seconds_(window_seconds) {}

  // One reading of the window that resets at `reset_at`. A reading without a reset instant
  // (0 or less) or older than the last one is ignored.
  void add(double at, double reset_at, double percent);

  double window_seconds() const { return window_seconds_; }
  std::optional<double> reset_at() const { return reset_at_; }
  const std::vector<PaceReading>& readings() const { return readings_; }

 private:
  double window_seconds_;
  std::optional<double> reset_at_;
  std::vector<PaceReading> readings_;
};

// The forecast: "at this pace: 100 % at 15:40, 50 min before reset" when the recent rate
// reaches 100 % before the reset, else "on pace"; nothing while the window has too little
// history, has reset by `now`, or is already at 100 %. Times are local, with the weekday when
// the instant is not on the day of `now`.
std::optional<std::string> pace_forecast(const PaceHistory& history, double now);

// The share of the window gone beside its use: "49 % used, 50 % of the week gone" ("session"
// for a window shorter than a day); nothing under the same conditions as the forecast.
std::optional<std::string> pace_share(const PaceHistory& history, double now);

}  // namespace tolvo
