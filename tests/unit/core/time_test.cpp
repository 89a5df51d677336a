#include "core/time.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "temp_env.h"

namespace tolvo {
namespace {

// Runs with the time zone `tz`, then puts the previous one back.
class InZone {
 public:
  explicit InZone(const char* tz) : env_("TZ", tz) { reload_time_zone(); }

 private:
  struct Reload {
    ~Reload() { reload_time_zone(); }
  } reload_;                // destroyed last: reads the restored variable
  testing::ScopedEnv env_;  // destroyed first
};

// A zone by its IANA name, or the POSIX form given for a Windows run: the Windows C runtime
// takes TZ only as a POSIX string, and with the United States' clock-change rules, so a zone
// used there must either keep its rules out of the test or have none.
#ifdef _WIN32
const char* zone_here(const char*, const char* posix) {
  return posix;
}
#else
const char* zone_here(const char* iana, const char*) {
  return iana;
}
#endif
constexpr const char* WINDOWS_TZ_REASON =
    "the Windows C runtime applies the United States' clock changes to every zone";

constexpr double T0 = 1773144000.0;  // 2026-03-10T12:00:00Z
constexpr double H = 3600.0;
const std::optional<double> NO;

// Each reader accepts what its caller has always accepted: the rows show where they differ.
TEST(Iso8601, EachGrammarKeepsItsOwnForms) {
  InZone utc("UTC");  // local time is UTC here; the zones get their own test below
  struct Case {
    std::string text;
    std::optional<double> log, reset, github;
  } cases[] = {
      // What all three read the same way.
      {"2026-03-10T12:00:00Z", T0, T0, T0},
      {"2026-03-10T12:00:00+00:00", T0, T0, T0},
      {"2026-03-10T14:30:00+02:30", T0, T0, T0},
      {"2026-03-10T07:00:00-0500", T0, T0, T0},
      {"2026-03-10 12:00Z", T0, T0, T0},
      {"2026-03-10T13:00+0100", T0, T0, T0},
      {"2024-02-29T12:00:00Z", 1709208000.0, 1709208000.0, 1709208000.0},
      // Separators: the log takes any one character, the reset header also "t".
      {"2026-03-10t12:00:00Z", T0, T0, NO},
      {"2026-03-10x12:00:00Z", T0, NO, NO},
      {"2026-03-10\xC3\xA9"
       "12:00:00Z",
       T0, NO, NO},
      // Hours alone and dates alone.
      {"2026-03-10T12Z", NO, T0, T0},
      {"2026-03-10", NO, T0 - 12 * H, T0 - 12 * H},
      // The log's separator may be any character, "+" too: this is 01:00 local time there.
      {"2026-03-10+01:00", T0 - 11 * H, NO, T0 - 13 * H},
      // Basic forms only in the reset header.
      {"20260310T120000Z", NO, T0, NO},
      {"2026-03-10T1200Z", NO, T0, NO},
      {"2026-03-10T120000,5Z", NO, T0 + 0.5, NO},
      // Offsets: hours alone, and offsets with seconds.
      {"2026-03-10T12:00:00+05", NO, T0 - 5 * H, T0 - 5 * H},
      {"2026-03-10T12:00:00+01:30:30", NO, T0 - 5430, NO},
      {"2026-03-10T12:00:00+0130", T0 - 5400, T0 - 5400, T0 - 5400},
      // A decimal comma, and the year 0000 (GitHub's reader takes it).
      {"2026-03-10T12:00:00,5Z", NO, T0 + 0.5, T0 + 0.5},
      {"0000-03-01T00:00:00Z", NO, NO, -719468 * 86400.0},
      // Refused by all.
      {"", NO, NO, NO},
      {"yesterday", NO, NO, NO},
      {"2026-02-29T12:00:00Z", NO, NO, NO},
      {"2026-03-10T24:00:00Z", NO, NO, NO},
      {"2026-03-10T12:60:00Z", NO, NO, NO},
      {"2026-03-10T12:00:60Z", NO, NO, NO},
      {"2026-03-10T12:00:00+24:00", NO, NO, NO},
      {"2026-03-10T12:00:00.Z", NO, NO, NO},
      {"2026-03-10T12:00:00z", NO, NO, NO},
      {"2026-03-10T12:00:00Zjunk", NO, NO, NO},
      {"2026-3-10T12:00:00Z", NO, NO, NO},
      {"2026-03-10T", NO, NO, NO},
      {"0000-03-01", NO, NO, -719468 * 86400.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_iso8601(c.text, LOG_TIMESTAMP_GRAMMAR), c.log) << "log";
    EXPECT_EQ(parse_iso8601(c.text, RATE_LIMIT_RESET_GRAMMAR), c.reset) << "reset";
    EXPECT_EQ(parse_iso8601(c.text, GITHUB_TIME_GRAMMAR), c.github) << "github";
  }
}

TEST(Iso8601, FractionsAreCutToMicrosecondsOnlyForTheLog) {
  const std::string text = "2026-03-10T12:00:00.1234567Z";
  // The log reading is the double nearest to the exact microsecond, as Python's datetime gives.
  EXPECT_EQ(parse_iso8601(text, LOG_TIMESTAMP_GRAMMAR), 1773144000.123456);
  for (const auto* g : {&RATE_LIMIT_RESET_GRAMMAR, &GITHUB_TIME_GRAMMAR}) {
    const std::optional<double> got = parse_iso8601(text, *g);
    ASSERT_TRUE(got);
    EXPECT_NEAR(*got, T0 + 0.1234567, 1e-6);
    EXPECT_NE(*got, 1773144000.123456);
  }
  // Beyond 2^53 microseconds the quotient is rounded once, not twice.
  EXPECT_EQ(parse_iso8601("2255-06-05T23:47:34.740993Z", LOG_TIMESTAMP_GRAMMAR), 9007199254.740993);
}

TEST(Iso8601, TimesWithoutOffsetFollowEachReadersZoneRule) {
  {
    // Berlin's winter time is all this part needs: a zone without changes serves on Windows.
    InZone berlin(zone_here("Europe/Berlin", "CET-1"));
    // An ordinary winter time: both local rules agree, GitHub's reader takes it as UTC.
    EXPECT_EQ(parse_iso8601("2026-03-10T12:00:00", LOG_TIMESTAMP_GRAMMAR), T0 - H);
    EXPECT_EQ(parse_iso8601("2026-03-10T12:00:00", RATE_LIMIT_RESET_GRAMMAR), T0 - H);
    EXPECT_EQ(parse_iso8601("2026-03-10T12:00:00", GITHUB_TIME_GRAMMAR), T0);
    EXPECT_EQ(parse_iso8601("2026-03-10", RATE_LIMIT_RESET_GRAMMAR), T0 - 13 * H);
  }
#ifdef _WIN32
  GTEST_SKIP() << "clock-change cases: " << WINDOWS_TZ_REASON;
#endif
  InZone berlin("Europe/Berlin");
  // Python's rule in the spring gap (the later reading) and the autumn overlap (the earlier).
  EXPECT_EQ(parse_iso8601("2026-03-29T02:30:00", LOG_TIMESTAMP_GRAMMAR), 1774747800.0);
  EXPECT_EQ(parse_iso8601("2026-10-25T02:30:00", LOG_TIMESTAMP_GRAMMAR), 1792888200.0);
  // The log refuses local times in the first and last years of the calendar.
  EXPECT_EQ(parse_iso8601("0001-06-01T12:00:00", LOG_TIMESTAMP_GRAMMAR), NO);
  EXPECT_EQ(parse_iso8601("9999-06-01T12:00:00", LOG_TIMESTAMP_GRAMMAR), NO);
  EXPECT_TRUE(parse_iso8601("9999-06-01T12:00:00Z", LOG_TIMESTAMP_GRAMMAR));
}

TEST(LocalDay, MidnightIsTheStartOfTheLocalDayEvenAcrossClockChanges) {
  struct Case {
    const char* zone;
    const char* windows_zone;  // the same day rule as a POSIX string; nullptr: none there
    double now, midnight;
  } cases[] = {
      {"UTC", "UTC0", T0, T0 - 12 * H},
      {"Europe/Berlin", "CET-1", T0, T0 - 13 * H},
      {"Europe/Berlin", "CET-1", T0 - 12.5 * H, T0 - 13 * H},  // 00:30 local
      {"Europe/Berlin", "CET-1", T0 - 13.5 * H, T0 - 37 * H},  // 23:30 local: the day before
      // The day the clocks go forward: midnight was still winter time.
      {"Europe/Berlin", nullptr, 1774785600.0, 1774738800.0},
      // A zone whose clocks skipped midnight itself: the day starts at the later reading.
      {"America/Sao_Paulo", nullptr, 1541332800.0, 1541300400.0},
      {"Asia/Kolkata", "IST-5:30", T0, T0 - 17.5 * H},
  };
  int skipped = 0;
  for (const auto& c : cases) {
    const char* zone_name = zone_here(c.zone, c.windows_zone);
    if (!zone_name) {
      ++skipped;
      continue;
    }
    InZone zone(zone_name);
    EXPECT_EQ(local_midnight(c.now), c.midnight) << zone_name << " " << c.now;
  }
  if (skipped > 0) GTEST_SKIP() << skipped << " clock-change cases: " << WINDOWS_TZ_REASON;
}

TEST(LocalDay, ClockTextIsTheLocalTimeOfDay) {
  {
    InZone utc(zone_here("UTC", "UTC0"));
    EXPECT_EQ(local_clock_text(static_cast<std::time_t>(T0 + 3723)), "13:02:03");
  }
  InZone kolkata(zone_here("Asia/Kolkata", "IST-5:30"));
  EXPECT_EQ(local_clock_text(static_cast<std::time_t>(T0 + 3723)), "18:32:03");
}

TEST(Calendar, DaysAndMicroseconds) {
  struct Day {
    long long y;
    unsigned m, d;
    long long days;
  } days[] = {{1970, 1, 1, 0},     {1969, 12, 31, -1},     {2000, 3, 1, 11017},
              {1, 1, 1, -719162},  {0, 3, 1, -719468},     {2024, 2, 29, 19782},
              {2100, 3, 1, 47541}, {9999, 12, 31, 2932896}};
  for (const auto& d : days)
    EXPECT_EQ(days_from_civil(d.y, d.m, d.d), d.days) << d.y << "-" << d.m << "-" << d.d;
  EXPECT_EQ(days_in_month(2024, 2), 29);
  EXPECT_EQ(days_in_month(2100, 2), 28);
  EXPECT_EQ(days_in_month(2000, 2), 29);
  EXPECT_EQ(days_in_month(0, 2), 29);
  for (int m : {0, 13, -1, 100}) EXPECT_EQ(days_in_month(2026, m), 0) << m;  // no such month

  EXPECT_EQ(micros_to_seconds(1500000), 1.5);
  EXPECT_EQ(micros_to_seconds(-1), -0.000001);
  EXPECT_EQ(micros_to_seconds(9007199254740993LL), 9007199254.740993);
  EXPECT_EQ(micros_to_seconds(-9007199254740993LL), -9007199254.740993);
}

}  // namespace
}  // namespace tolvo
