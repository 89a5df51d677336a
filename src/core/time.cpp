/*
 * Turns calendar dates, local times and ISO-8601 text into seconds since the epoch, and instants
 * into local midnight or a clock text. Local times are solved by reading wall clocks as if they
 * were UTC and comparing them with the true instants. parse_iso8601 passes one Reader from date to
 * separator to time to offset, each step starting where the last one stopped, while the grammar
 * decides which forms pass; the fields are then converted as UTC, by local_to_seconds or by
 * mktime_local.
 */
#include "core/time.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/utf8.h"

namespace tolvo {

bool is_leap_year(long long year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(long long year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;  // no such month has a day
  return month == 2 && is_leap_year(year) ? 29 : days[month - 1];
}

long long days_from_civil(long long y, unsigned m, unsigned d) {
  // January and February count as the last months of the year before, so that a leap day ends the
  // year and shifts no later month.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted to round down: year -1 gives era
  // -1 and year 399 within it.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The fraction gives the days before the month, counted from March: 0 for March, 31 for April,
  // 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01,
  // which therefore comes out as 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

long long utc_seconds(long long year, int month, int day, int hour, int minute, int second) {
  return days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
         hour * 3600LL + minute * 60LL + second;
}

double micros_to_seconds(long long micros) {
  constexpr long long EXACT = 1LL << 53;
  // Whole numbers up to 2^53 are exact as doubles, so the division is the sole rounding; that
  // covers about 285 years either side of 1970.
  if (micros >= -EXACT && micros <= EXACT) return static_cast<double>(micros) / 1e6;
  // Both operands exact is no longer true: let the decimal reader round once.
  char buf[48];
  // Negated as unsigned, because the lowest long long has no positive counterpart.
  unsigned long long mag = micros < 0 ? 0ULL - static_cast<unsigned long long>(micros)
                                      : static_cast<unsigned long long>(micros);
  std::snprintf(buf, sizeof buf, "%s%llu.%06llu", micros < 0 ? "-" : "", mag / 1000000ULL,
                mag % 1000000ULL);
  return std::strtod(buf, nullptr);
}

std::optional<std::time_t> mktime_local(int year, int month, int day, int hour, int minute,
                                        int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

namespace {

// The wall-clock reading at instant u, expressed as if it were UTC.
bool local_reading(long long u, long long& out) {
  std::tm tm{};
  if (!local_calendar(static_cast<std::time_t>(u), tm)) return false;
  long long year = tm.tm_year + 1900LL;
  if (year < 1 || year > 9999) return false;
  out = utc_seconds(year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return true;
}

}  // namespace

bool local_to_seconds(int year, int month, int day, int hour, int minute, int second,
                      long long& out) {
  // Solve t = local(u) for u; the same probing CPython uses, so ambiguous and skipped local
  // times resolve to the same instant in both implementations.
  const long long t = utc_seconds(year, month, day, hour, minute, second);
  long long lt, t1, t2, b;
  if (!local_reading(t, lt)) return false;
  // The offset in force near the wanted time, 3600 for UTC+1; u1 is the instant that this offset
  // suggests.
  const long long a = lt - t;
  const long long u1 = t - a;
  if (!local_reading(u1, t1)) return false;
  if (t1 == t) {
    // The guess reads back right, but in an overlap an earlier instant may do so too. The offset
    // of a day before decides: if equal, u1 stands; if not, it is tried as b.
    const long long probe = u1 - 24 * 3600;
    if (!local_reading(probe, lt)) return false;
    b = lt - probe;
    if (a == b) {
      out = u1;
      return true;
    }
  } else {
    b = t1 - u1;
  }
  const long long u2 = t - b;
  if (!local_reading(u2, t2)) return false;
  if (t2 == t) {
    out = u2;
  } else if (t1 == t) {
    out = u1;
  } else {
    // Where clocks jump from 02:00 (UTC+1) to 03:00 (UTC+2), 02:30 gives u1 = 00:30 UTC and u2 =
    // 01:30 UTC, and neither reads back as 02:30; the later one, 03:30 local, is taken.
    out = std::max(u1, u2);  // in the gap
  }
  return true;
}

double local_midnight(double now) {
  std::tm tm{};
  long long secs = 0;
  // Rounded down first, since a plain cast would move -0.5 to second 0, which can belong to the
  // next day.
  if (!local_calendar(static_cast<std::time_t>(std::floor(now)), tm) ||
      !local_to_seconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 0, 0, 0, secs)) {
    // Out of the calendar's range: the UTC day.
    return std::floor(now / 86400.0) * 86400.0;
  }
  return static_cast<double>(secs);
}

std::string local_clock_text(std::time_t t) {
  std::tm tm{};
  if (!local_calendar(t, tm)) tm = std::tm{};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

namespace {

using Grammar = Iso8601Grammar;

// Hours, minutes, seconds and the digits of a fraction of a second.
struct Clock {
  int hour = 0, minute = 0, second = 0;
  std::string_view fraction;
  bool in_range() const { return hour <= 23 && minute <= 59 && second <= 59; }
};

// A cursor over the text. take, digits and digit_run move it only when they succeed, so a caller
// can try another form from the same place. i_ never passes the end, which keeps the subtraction
// in digits from wrapping.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool at_end() const { return i_ == s_.size(); }
  bool next_is(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool digit_next() const { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; }

  bool take(char c) {
    if (!next_is(c)) return false;
    ++i_;
    return true;
  }

  bool digits(int count, int& out) {
    if (s_.size() - i_ < static_cast<std::size_t>(count)) return false;
    int v = 0;
    for (int k = 0; k < count; ++k) {
      const char c = s_[i_ + static_cast<std::size_t>(k)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i_ += static_cast<std::size_t>(count);
    out = v;
    return true;
  }

  // At least one digit.
  bool digit_run(std::string_view& out) {
    const std::size_t start = i_;
    while (digit_next()) ++i_;
    out = s_.substr(start, i_ - start);
    return i_ > start;
  }

  // Needs at least one byte left, as next_code_point reads the byte at i_ unchecked; parse_iso8601
  // tests at_end before it reads a separator.
  void skip_code_point() { next_code_point(s_, i_); }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

// hh:mm[:ss[.fraction]] and, in basic form, hhmm[ss[.fraction]]; hh alone where allowed. The
// form follows what comes after the hours.
bool read_clock(Reader& r, const Grammar& g, Clock& c) {
  if (!r.digits(2, c.hour)) return false;
  const bool extended = r.next_is(':');
  // With no colon, and no digit that a basic form could continue with, the hours stand alone.
  if (!extended && !(g.basic_forms && r.digit_next())) return g.hours_alone && c.in_range();
  if (extended) r.take(':');
  if (!r.digits(2, c.minute)) return false;
  // A colon taken here commits to seconds, so "12:30:" is refused, while "12:3045" stops after the
  // minutes and parse_iso8601 refuses the rest.
  if (extended ? !r.take(':') : !r.digit_next()) return c.in_range();
  if (!r.digits(2, c.second)) return false;
  if (r.take('.') || (g.comma_fraction && r.take(','))) {
    if (!r.digit_run(c.fraction)) return false;
  }
  return c.in_range();
}

bool read_offset(Reader& r, const Grammar& g, Clock& c) {
  switch (g.offset) {
    case Grammar::Offset::HOURS_MINUTES:
      if (!r.digits(2, c.hour)) return false;
      r.take(':');
      if (!r.digits(2, c.minute)) return false;
      return c.hour <= 23 && c.minute <= 59;
    case Grammar::Offset::HOURS_OPTIONAL_MINUTES:
      if (!r.digits(2, c.hour)) return false;
      if (!r.at_end()) {
        r.take(':');
        if (!r.digits(2, c.minute)) return false;
      }
      return c.hour <= 23 && c.minute <= 59;
    case Grammar::Offset::LIKE_TIME_OF_DAY:
      return read_clock(r, g, c);
  }
  return false;
}

bool read_separator(Reader& r, const Grammar& g) {
  switch (g.separator) {
    case Grammar::Separator::ANY_CHARACTER:
      r.skip_code_point();
      return true;
    case Grammar::Separator::T_EITHER_CASE_OR_SPACE:
      if (r.take('t')) return true;
      [[fallthrough]];
    case Grammar::Separator::T_OR_SPACE:
      return r.take('T') || r.take(' ');
  }
  return false;
}

long long fraction_micros(std::string_view digits) {
  long long micros = 0;
  // Cut or padded to six digits: "5" gives 500000 and "1234567" gives 123456.
  for (std::size_t k = 0; k < 6; ++k)
    micros = micros * 10 + (k < digits.size() ? digits[k] - '0' : 0);
  return micros;
}

double fraction_value(std::string_view digits) {
  double value = 0.0, scale = 0.1;
  for (char d : digits) {
    value += (d - '0') * scale;
    scale /= 10;
  }
  return value;
}

}  // namespace

std::optional<double> parse_iso8601(std::string_view text, const Iso8601Grammar& g) {
  if (text.empty()) return std::nullopt;
  std::string s;
  s.reserve(text.size() + 8);
  for (char c : text) {
    if (c == 'Z')
      s += "+00:00";
    else
      s += c;
  }
  Reader r(s);

  int year = 0, month = 0, day = 0;
  if (!r.digits(4, year)) return std::nullopt;
  // The first hyphen fixes the form, so "2024-0102" and "202401-02" are both refused.
  const bool extended_date = r.take('-');
  if (!extended_date && !g.basic_forms) return std::nullopt;
  if (!r.digits(2, month)) return std::nullopt;
  if (extended_date && !r.take('-')) return std::nullopt;
  if (!r.digits(2, day)) return std::nullopt;
  if (year < (g.year_zero ? 0 : 1) || month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, month))
    return std::nullopt;

  Clock time;
  // A separator commits to a time of day. Where none is found the cursor has not moved, so
  // BEFORE_OFFSET can still read "2024-01-02+01:00" as midnight with an offset.
  if (r.at_end()) {
    if (g.date_alone == Grammar::DateAlone::REFUSED) return std::nullopt;
  } else if (read_separator(r, g)) {
    if (!read_clock(r, g, time)) return std::nullopt;
  } else if (g.date_alone != Grammar::DateAlone::BEFORE_OFFSET) {
    return std::nullopt;
  }

  bool has_offset = false;
  int sign = 1;
  Clock offset;
  if (r.next_is('+') || r.next_is('-')) {
    if (r.take('-'))
      sign = -1;
    else
      r.take('+');
    if (!read_offset(r, g, offset)) return std::nullopt;
    has_offset = true;
  }
  // The readers above stop quietly at what they do not know, so this test is what refuses trailing
  // text.
  if (!r.at_end()) return std::nullopt;

  // Whole seconds of the date and time: as UTC, or as local time for an unzoned one.
  long long secs = 0;
  if (has_offset || g.unzoned == Grammar::Unzoned::UTC) {
    secs = utc_seconds(year, month, day, time.hour, time.minute, time.second);
  } else if (g.unzoned == Grammar::Unzoned::LOCAL_AS_PYTHON) {
    // The first and last years of the calendar are refused, as the probing around them leaves
    // the calendar.
    if (year <= 1 || year >= 9999) return std::nullopt;
    if (!local_to_seconds(year, month, day, time.hour, time.minute, time.second, secs))
      return std::nullopt;
  } else {
    const auto t = mktime_local(year, month, day, time.hour, time.minute, time.second);
    if (!t) return std::nullopt;
    secs = static_cast<long long>(*t);
  }
  const long long offset_secs = offset.hour * 3600LL + offset.minute * 60LL + offset.second;

  if (g.exact_microseconds) {
    // Kept in whole numbers until the one rounding at the end. The offset is subtracted, so
    // 12:00+02:00 becomes 10:00 UTC; without an offset it is 0.
    const long long micros = (secs - sign * offset_secs) * 1000000LL +
                             fraction_micros(time.fraction) -
                             sign * fraction_micros(offset.fraction);
    return micros_to_seconds(micros);
  }
  const double offset_value =
      has_offset ? sign * (static_cast<double>(offset_secs) + fraction_value(offset.fraction))
                 : 0.0;
  return static_cast<double>(secs) + fraction_value(time.fraction) - offset_value;
}

}  // namespace tolvo
