/*
 * Feeds short histories of usage readings to the pace functions and compares the two texts they
 * give: when use will reach 100 %, and how much is used against how much of the window has gone.
 * Each row is written in minutes around one fixed instant and turned into seconds just before it
 * enters a new history. The forecast contains clock times, so the whole test runs under a fixed
 * time zone.
 */
#include "core/pace.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/time.h"
#include "temp_env.h"

namespace tolvo {
namespace {

constexpr double T = 1799064000.0;  // Monday 2027-01-04 12:00:00 UTC
// Seconds in a minute; turns the tables' minutes into the seconds the history takes.
constexpr double MIN = 60;
constexpr double NO_RESET = -1e9;  // a record without a reset time: the instant passed is 0

// Runs in UTC (the POSIX form, which the Windows C runtime reads too).
class Utc {
 public:
  // The member env_ has set TZ by the time this body runs, so the reload picks up the new zone.
  Utc() : env_("TZ", "UTC0") { reload_time_zone(); }

 private:
  // Declared before env_ because members are destroyed in reverse order: the variable is put back
  // first, then the zone is read again. Swapped, the reload would still see UTC0.
  struct Reload {
    ~Reload() { reload_time_zone(); }
  } reload_;
  testing::ScopedEnv env_;
};

struct Reading {
  double at_min;     // minutes from T
  double reset_min;  // the reset instant the record implies, minutes from T
  double percent;
};

struct Case {
  const char* name;
  double window;
  std::vector<Reading> readings;
  double now_min;
  // Empty when no forecast may be given, which differs from "on pace", the text for a limit not
  // reached before the reset.
  std::optional<std::string> forecast;
  std::optional<std::string> share;
};

TEST(Pace, ReadingsGiveTheForecastAndTheShareOfTheWindowGone) {
  Utc utc;
  const double S = SESSION_WINDOW_SECONDS;
  const double W = WEEK_WINDOW_SECONDS;
  // In minutes, like the other reset columns: 5040.
  const double HALF_WEEK = 3.5 * 1440;
  // In the half-hour row, use goes from 20 to 40 in 30 minutes, so the remaining 60 points take 90
  // minutes and end at 13:30; measured from -120 the rate would be 0.25 a minute and miss the
  // reset. The last week row rises 0.1 a minute: 88 points take 880 minutes, until Tue 02:40,
  // which leaves 4160 minutes, shown as 2d 21h.
  const std::vector<Case> cases = {
      {"one percent a minute reaches 100 % 50 min before the reset",
       S,
       {{-20, 90, 40}, {-10, 90, 50}, {0, 90, 60}},
       0,
       "at this pace: 100 % at 12:40, 50 min before reset",
       "60 % used, 70 % of the session gone"},
      {"a slow climb reaches 100 % only after the reset",
       S,
       {{-20, 180, 10}, {-10, 180, 11}, {0, 180, 12}},
       0,
       "on pace",
       "12 % used, 40 % of the session gone"},
      {"no rise at all",
       S,
       {{-20, 180, 30}, {-10, 180, 30}, {0, 180, 30}},
       0,
       "on pace",
       "30 % used, 40 % of the session gone"},
      {"the recent half hour sets the rate, not the slow start",
       S,
       {{-120, 180, 10}, {-60, 180, 10}, {-30, 180, 20}, {-15, 180, 30}, {0, 180, 40}},
       0,
       "at this pace: 100 % at 13:30, 1h 30m before reset",
       "40 % used, 40 % of the session gone"},
      {"countdowns in whole minutes move the implied reset a little: still one window",
       S,
       {{-20, 90, 40}, {-10, 91, 50}, {0, 89.5, 60}},
       0,
       "at this pace: 100 % at 12:40, 50 min before reset",
       "60 % used, 70 % of the session gone"},
      {"three readings but only 9 minutes of history",
       S,
       {{-9, 90, 40}, {-5, 90, 50}, {0, 90, 60}},
       0,
       {},
       {}},
      {"ten minutes but only two readings", S, {{-10, 90, 40}, {0, 90, 60}}, 0, {}, {}},
      {"a reset in the middle: the new window has one reading",
       S,
       {{-30, -5, 70}, {-20, -5, 80}, {-10, -5, 90}, {0, 295, 5}},
       0,
       {},
       {}},
      {"use that drops under the same reset starts over",
       S,
       {{-30, 90, 70}, {-20, 90, 80}, {-10, 90, 20}, {0, 90, 30}},
       0,
       {},
       {}},
      {"after the reset instant nothing is said of the old window",
       S,
       {{-20, 5, 40}, {-10, 5, 50}, {0, 5, 60}},
       10,
       {},
       {}},
      {"already at the limit",
       S,
       {{-20, 90, 90}, {-10, 90, 95}, {0, 90, 100}},
       0,
       {},
       "100 % used, 70 % of the session gone"},
      {"a reading without a reset time is no reading",
       S,
       {{-20, 90, 40}, {-15, NO_RESET, 45}, {-10, 90, 50}, {0, 90, 60}},
       0,
       "at this pace: 100 % at 12:40, 50 min before reset",
       "60 % used, 70 % of the session gone"},
      {"the week halfway: used and gone side by side",
       W,
       {{-20, HALF_WEEK, 49}, {-10, HALF_WEEK, 49}, {0, HALF_WEEK, 49}},
       0,
       "on pace",
       "49 % used, 50 % of the week gone"},
      {"a week forecast on another day names the day",
       W,
       {{-20, HALF_WEEK, 10}, {-10, HALF_WEEK, 11}, {0, HALF_WEEK, 12}},
       0,
       "at this pace: 100 % at Tue 02:40, 2d 21h before reset",
       "12 % used, 50 % of the week gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each row, so readings of one case cannot affect the next.
    PaceHistory history(c.window);
    for (const Reading& r : c.readings)
      history.add(T + r.at_min * MIN, r.reset_min == NO_RESET ? 0 : T + r.reset_min * MIN,
                  r.percent);
    // Usually the time of the last reading; one row sets it 10 minutes later, past its reset at 5.
    const double now = T + c.now_min * MIN;
    EXPECT_EQ(pace_forecast(history, now), c.forecast);
    EXPECT_EQ(pace_share(history, now), c.share);
  }
}

}  // namespace
}  // namespace tolvo
