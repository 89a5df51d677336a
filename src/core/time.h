#pragma once

// Dates and times: ISO-8601 date-times as seconds since the epoch, the local day, and the C
// library's calendar calls, each behind one function so that the rest of the code builds on
// every platform. Calendar arithmetic is proleptic Gregorian without leap seconds.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo {

// ---- calendar arithmetic ---------------------------------------------------------------------

bool is_leap_year(long long year);

// Days in a month (1–12) of a year; 0 for a number that names no month.
int days_in_month(long long year, int month);

// Days from 1970-01-01 to a date.
long long days_from_civil(long long year, unsigned month, unsigned day);

// Seconds since the epoch of a date and time read as UTC (what timegm gives for valid fields).
long long utc_seconds(long long year, int month, int day, int hour, int minute, int second);

// Exact microseconds → the nearest double of seconds.
double micros_to_seconds(long long micros);

// ---- the C library ---------------------------------------------------------------------------

// The local calendar reading of an instant (localtime_r, localtime_s on Windows); false when
// the C library cannot give one.
bool local_calendar(std::time_t t, std::tm& out);

// A local date and time as the C library's mktime resolves it (it picks the reading in a gap
// or an overlap itself); nothing when mktime fails.
std::optional<std::time_t> mktime_local(int year, int month, int day, int hour, int minute,
                                        int second);

// Makes the C library read the time-zone rules (TZ) again.
void reload_time_zone();

// ---- the local day ---------------------------------------------------------------------------

// Seconds since the epoch of a local date and time, resolved as CPython's datetime does for a
// naive value with fold=0 (in a gap the later reading, in an overlap the earlier one). False
// when the C library cannot convert it.
bool local_to_seconds(int year, int month, int day, int hour, int minute, int second,
                      long long& out);

// Local midnight that starts the local day containing `now`; the UTC day when the local
// calendar cannot express it.
double local_midnight(double now);

// "HH:MM:SS" of an instant in local time ("00:00:00" when the C library cannot read it).
std::string local_clock_text(std::time_t t);

// ---- ISO-8601 --------------------------------------------------------------------------------

// The forms one reader of ISO-8601 date-times accepts. Every reader turns each "Z" of the text
// into "+00:00" first, refuses empty text and needs the extended date YYYY-MM-DD (years from
// 0001), then optionally a separator and a time of day hh:mm[:ss[.fraction]] (hours 00–23,
// minutes and seconds 00–59), then optionally an offset ±hh:mm, and nothing after that. The
// readers differ in the details below; each field states what the default accepts.
struct Iso8601Grammar {
  // The basic forms too: YYYYMMDD for the date, hh[mm[ss[.fraction]]] for the time (the date and
  // the time choose their form independently).
  bool basic_forms = false;
  // 0000 is a year (the year before 0001).
  bool year_zero = false;
  // What stands between the date and the time of day.
  enum class Separator {
    T_OR_SPACE,              // "T" or " "
    T_EITHER_CASE_OR_SPACE,  // "T", "t" or " "
    ANY_CHARACTER,           // any one character (one code point of UTF-8, as it decodes)
  };
  Separator separator = Separator::T_OR_SPACE;
  // A date without a time of day (midnight).
  enum class DateAlone {
    REFUSED,
    AT_END,         // when nothing follows the date
    BEFORE_OFFSET,  // also when an offset follows the date directly
  };
  DateAlone date_alone = DateAlone::BEFORE_OFFSET;
  // A time of day of hours alone ("hh"); otherwise minutes are needed.
  bool hours_alone = true;
  // "," as well as "." before the fraction of a second.
  bool comma_fraction = true;
  // The offset after the time.
  enum class Offset {
    HOURS_MINUTES,           // ±hh:mm or ±hhmm
    HOURS_OPTIONAL_MINUTES,  // also ±hh
    LIKE_TIME_OF_DAY,        // every form a time of day may take (±hh, ±hh:mm:ss.fraction, …)
  };
  Offset offset = Offset::HOURS_OPTIONAL_MINUTES;
  // A date-time without an offset.
  enum class Unzoned {
    UTC,
    LOCAL_AS_PYTHON,  // local time as `local_to_seconds`; the years 0001 and 9999 refused
    LOCAL_AS_MKTIME,  // local time as `mktime_local`
  };
  Unzoned unzoned = Unzoned::UTC;
  // The fraction cut to microseconds and the result rounded once from exact microseconds (as
  // Python's datetime does); otherwise the fraction's digits are summed as doubles and added
  // to the whole seconds.
  bool exact_microseconds = false;
};

// Claude Code's log timestamps, read as the aggregation script reads them (any separator,
// minutes needed, local time without an offset, microsecond precision).
inline constexpr Iso8601Grammar LOG_TIMESTAMP_GRAMMAR{
    .basic_forms = false,
    .year_zero = false,
    .separator = Iso8601Grammar::Separator::ANY_CHARACTER,
    .date_alone = Iso8601Grammar::DateAlone::REFUSED,
    .hours_alone = false,
    .comma_fraction = false,
    .offset = Iso8601Grammar::Offset::HOURS_MINUTES,
    .unzoned = Iso8601Grammar::Unzoned::LOCAL_AS_PYTHON,
    .exact_microseconds = true,
};

// The reset time of the API's rate-limit headers: basic and extended forms, a date alone at
// the end, offsets of any time-of-day form, local time (the C library's) without an offset.
inline constexpr Iso8601Grammar RATE_LIMIT_RESET_GRAMMAR{
    .basic_forms = true,
    .year_zero = false,
    .separator = Iso8601Grammar::Separator::T_EITHER_CASE_OR_SPACE,
    .date_alone = Iso8601Grammar::DateAlone::AT_END,
    .hours_alone = true,
    .comma_fraction = true,
    .offset = Iso8601Grammar::Offset::LIKE_TIME_OF_DAY,
    .unzoned = Iso8601Grammar::Unzoned::LOCAL_AS_MKTIME,
    .exact_microseconds = false,
};

// GitHub's time stamps: extended forms only, the year 0000 allowed, a date alone (also before
// an offset), ±hh offsets, UTC without an offset.
inline constexpr Iso8601Grammar GITHUB_TIME_GRAMMAR{
    .basic_forms = false,
    .year_zero = true,
    .separator = Iso8601Grammar::Separator::T_OR_SPACE,
    .date_alone = Iso8601Grammar::DateAlone::BEFORE_OFFSET,
    .hours_alone = true,
    .comma_fraction = true,
    .offset = Iso8601Grammar::Offset::HOURS_OPTIONAL_MINUTES,
    .unzoned = Iso8601Grammar::Unzoned::UTC,
    .exact_microseconds = false,
};

// Seconds since the epoch of an ISO-8601 date-time in the forms `grammar` accepts; nothing
// for any other text.
std::optional<double> parse_iso8601(std::string_view text, const Iso8601Grammar& grammar);

}  // namespace tolvo
