#include "core/glance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr double SENT = 1799064000.0;

// Characters as a tray counts them (every byte that does not continue a UTF-8 sequence).
std::size_t chars(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

SentRecord sent(long long s, long long sr, long long w, std::optional<double> cost,
                UsageFigures usage = UsageFigures::LIVE, long long interval = 60) {
  SentRecord out;
  out.record.session_percent = s;
  out.record.session_reset_minutes = sr;
  out.record.weekly_percent = w;
  out.record.weekly_reset_minutes = 3000;
  out.record.cost_today = cost;
  out.sent_at = SENT;
  out.sequence = 1;
  out.usage = usage;
  out.interval = interval;
  return out;
}

TEST(Glance, TrayToolTip) {
  struct Case {
    const char* name;
    std::optional<SentRecord> record;
    double now;
    std::optional<std::string> pace;
    std::string tip;
  };
  const std::vector<Case> cases = {
      {"no record yet: the connection state",
       std::nullopt,
       SENT,
       {},
       "Tolvo — USB — connected (/dev/ttyACM0)"},
      {"the figures, the countdown counted from the reset instant",
       sent(72, 206, 49, 5.44),
       SENT,
       {},
       "Tolvo — session 72 % (resets in 3h 26m) · week 49 % · today $5.44"},
      {"the countdown goes on between records",
       sent(72, 206, 49, 5.44),
       SENT + 61 * 60,
       {},
       "Tolvo — session 72 % (resets in 2h 25m) · week 49 % · today $5.44 · stale"},
      {"no Today block, no reset time",
       sent(0, 0, 0, std::nullopt),
       SENT,
       {},
       "Tolvo — session 0 % · week 0 %"},
      {"a copy after a refused probe has no live countdown and is stale",
       sent(72, 206, 49, 5.44, UsageFigures::COPY_AFTER_REFUSAL),
       SENT,
       {},
       "Tolvo — session 72 % · week 49 % · today $5.44 · stale"},
      {"the pace when it fits", sent(72, 206, 49, 5.44), SENT,
       "at this pace: 100 % at 15:40, 50 min before reset",
       "Tolvo — session 72 % (resets in 3h 26m) · week 49 % · today $5.44 · at this pace: 100 % "
       "at 15:40, 50 min before reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tip = tray_tooltip(c.record, "USB — connected (/dev/ttyACM0)", c.now, c.pace);
    EXPECT_EQ(tip, c.tip);
    EXPECT_LE(chars(tip), TOOLTIP_MAX_CHARS);
  }
}

TEST(Glance, ToolTipNeverPassesTheWindowsLimit) {
  // Huge figures and a long connection label: cut to 127 characters, an ellipsis last, never
  // inside a character; a pace that does not fit is left out rather than cut.
  const std::string label = "BLE — " + std::string(200, 'x') + "—é";
  const std::string first = tray_tooltip(std::nullopt, label, SENT);
  EXPECT_EQ(chars(first), TOOLTIP_MAX_CHARS);
  EXPECT_EQ(first.substr(first.size() - 3), "…");
  SentRecord big = sent(999999999999, 999999999, 999999999999, 1e15);
  const std::string pace(100, 'p');
  const std::string tip = tray_tooltip(big, label, SENT, pace);
  EXPECT_LE(chars(tip), TOOLTIP_MAX_CHARS);
  EXPECT_EQ(tip.find('p'), std::string::npos);
}

TEST(Glance, SessionBandsAndStaleness) {
  const std::vector<std::pair<long long, SessionBand>> bands = {
      {0, SessionBand::CALM},  {79, SessionBand::CALM},     {80, SessionBand::HIGH},
      {94, SessionBand::HIGH}, {95, SessionBand::CRITICAL}, {150, SessionBand::CRITICAL}};
  for (auto [percent, band] : bands) EXPECT_EQ(session_band(percent), band) << percent;

  EXPECT_THAT(stale_reasons(sent(1, 1, 1, 1.0), SENT + 120), IsEmpty());  // two intervals: live
  EXPECT_THAT(stale_reasons(sent(1, 1, 1, 1.0), SENT + 121),
              ElementsAre("no new record for 2m (polls every 60 s)"));
  EXPECT_THAT(stale_reasons(sent(1, 1, 1, 1.0, UsageFigures::LIVE, 0), SENT + 9999), IsEmpty());
  EXPECT_THAT(
      stale_reasons(sent(1, 1, 1, 1.0, UsageFigures::COPY_AFTER_TROUBLE), SENT),
      ElementsAre("rate limits are the last good copy — the usage service sent no figures"));
  EXPECT_THAT(
      stale_reasons(sent(1, 1, 1, 1.0, UsageFigures::COPY_AFTER_REFUSAL), SENT + 600),
      ElementsAre("no new record for 10m (polls every 60 s)",
                  "rate limits are the last good copy — the usage service refused the request"));
}

TEST(Glance, TrayMenuLines) {
  SentRecord r = sent(72, 206, 49, 5.44);
  r.record.tokens_today = 1234567;
  r.record.github_present = true;
  r.record.issues = 3;
  r.record.prs = 2;
  EXPECT_THAT(tray_menu_lines(r, SENT + 30),
              ElementsAre("Session 72 % · resets in 3h 25m", "Week 49 % · resets in 2d 1h",
                          "Today $5.44 · 1.2M tokens", "GitHub 3 issues · 2 PRs"));
  r.record.issues = 1;
  r.record.prs = 1;
  EXPECT_EQ(tray_menu_lines(r, SENT).back(), "GitHub 1 issue · 1 PR");
  SentRecord bare = sent(5, 0, 1, std::nullopt, UsageFigures::COPY_AFTER_TROUBLE);
  bare.record.github_present = false;
  EXPECT_THAT(tray_menu_lines(bare, SENT),
              ElementsAre("Session 5 % · last good copy", "Week 1 % · last good copy"));
}

}  // namespace
}  // namespace tolvo
