/*
 * Checks the short texts that sum up the last sent record: the tray's tool tip, its menu lines,
 * the lines for waiting sessions, the session band and the reasons for calling figures stale. The
 * helpers sent() and waiting() build the records, and each test passes the current time as an
 * offset from SENT, so ages and countdowns are fixed numbers. Expected texts are compared in full,
 * separators included.
 */
#include "core/glance.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvo {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The moment each test record was sent, in seconds; the cases add to it to let time pass.
constexpr double SENT = 1799064000.0;

// Characters as a tray counts them (every byte that does not continue a UTF-8 sequence).
std::size_t chars(const std::string& text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx. The dash "—" is the bytes E2 80 94, and only E2 is
  // counted, so it is one character.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The reset time `sr` is in minutes and `interval` in seconds. The weekly reset is fixed at 3000
// minutes, which is 2d 2h after SENT.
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

// `record` with `n` sessions waiting, the newest a permission prompt in "tolvo" from 90 s before
// SENT, the others finished turns of "p1", "p2", … a minute older each.
SentRecord waiting(SentRecord record, int n) {
  record.waits.push_back({HookKind::PERMISSION, "s0", "tolvo",
                          "Claude needs your permission to use Bash", SENT - 90, "e0"});
  // With n = 3 this adds "p1", finished 150 s before SENT, and "p2", 210 s before. The record is a
  // copy, so the caller's own stays without waits.
  for (int i = 1; i < n; ++i) {
    record.waits.push_back({HookKind::DONE, "s" + std::to_string(i), "p" + std::to_string(i), "",
                            SENT - 90 - 60 * i, "e" + std::to_string(i)});
  }
  return record;
}

TEST(Glance, TrayToolTip) {
  struct Case {
    const char* name;
    std::optional<SentRecord> record;
    double now;
    std::optional<std::string> pace;
    std::string tip;
  };
  // The countdown runs from the send time: 206 minutes are 3h 26m at SENT, and 61 minutes later
  // 145 are left, 2h 25m. By then the record is also far older than two 60 s intervals, hence
  // "stale". The connection label shows only while there is no record.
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
      {"Claude Code waiting: its line first",
       waiting(sent(72, 206, 49, 5.44), 1),
       SENT,
       {},
       "Tolvo — Claude needs you — tolvo · session 72 % (resets in 3h 26m) · week 49 % · today "
       "$5.44"},
      {"several sessions waiting",
       waiting(sent(72, 206, 49, 5.44), 3),
       SENT,
       {},
       "Tolvo — Claude needs you — 3 sessions · session 72 % (resets in 3h 26m) · week 49 % · "
       "today $5.44"},
      {"the pace when it fits", sent(72, 206, 49, 5.44), SENT,
       "at this pace: 100 % at 15:40, 50 min before reset",
       "Tolvo — session 72 % (resets in 3h 26m) · week 49 % · today $5.44 · at this pace: 100 % "
       "at 15:40, 50 min before reset"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tip = tray_tooltip(c.record, "USB — connected (/dev/ttyACM0)", c.now, c.pace);
    EXPECT_EQ(tip, c.tip);
    // The limit counts characters; in bytes the dashes and dots would weigh two or three each.
    EXPECT_LE(chars(tip), TOOLTIP_MAX_CHARS);
  }
}

TEST(Glance, ToolTipNeverPassesTheWindowsLimit) {
  // Huge figures and a long connection label: cut to 127 characters, an ellipsis last, never
  // inside a character; a pace that does not fit is left out rather than cut.
  const std::string label = "BLE — " + std::string(200, 'x') + "—é";
  const std::string first = tray_tooltip(std::nullopt, label, SENT);
  EXPECT_EQ(chars(first), TOOLTIP_MAX_CHARS);
  // The ellipsis takes three bytes in UTF-8, so this compares exactly the last character.
  EXPECT_EQ(first.substr(first.size() - 3), "…");
  SentRecord big = sent(999999999999, 999999999, 999999999999, 1e15);
  const std::string pace(100, 'p');
  const std::string tip = tray_tooltip(big, label, SENT, pace);
  EXPECT_LE(chars(tip), TOOLTIP_MAX_CHARS);
  // None of the tip's own words contains a "p", so a single one would mean that part of the pace
  // got in.
  EXPECT_EQ(tip.find('p'), std::string::npos);
}

TEST(Glance, WaitLinesSayWhatWhereAndSinceWhen) {
  const std::vector<HookEvent> waits = {
      {HookKind::QUESTION, "s1", "api", "Claude has a question", SENT - 5, "e1"},
      {HookKind::DONE, "0f6e2b9c-4d1a", "", "", SENT - 3700, "e2"}};
  // The second event has no project, so the start of its session id, up to the dash, stands in,
  // and its empty message leaves no separator behind. 3700 s are 61 full minutes, shown as 1h 1m.
  EXPECT_THAT(hook_wait_lines(waits, SENT),
              ElementsAre("Claude needs you — api · Claude has a question · 5 s ago",
                          "Claude is done — 0f6e2b9c · 1h 1m ago"));
  EXPECT_THAT(hook_wait_lines({}, SENT), IsEmpty());
}

TEST(Glance, SessionBandsAndStaleness) {
  // The values sit on both sides of each border: HIGH starts at 80 and CRITICAL at 95, and a
  // figure above 100 stays CRITICAL.
  const std::vector<std::pair<long long, SessionBand>> bands = {
      {0, SessionBand::CALM},  {79, SessionBand::CALM},     {80, SessionBand::HIGH},
      {94, SessionBand::HIGH}, {95, SessionBand::CRITICAL}, {150, SessionBand::CRITICAL}};
  for (auto [percent, band] : bands) EXPECT_EQ(session_band(percent), band) << percent;

  EXPECT_THAT(stale_reasons(sent(1, 1, 1, 1.0), SENT + 120), IsEmpty());  // two intervals: live
  // One second past two intervals is enough; the age in the text is rounded down to whole minutes.
  EXPECT_THAT(stale_reasons(sent(1, 1, 1, 1.0), SENT + 121),
              ElementsAre("no new record for 2m (polls every 60 s)"));
  // An interval of 0 turns the age check off, however old the record is.
  EXPECT_THAT(stale_reasons(sent(1, 1, 1, 1.0, UsageFigures::LIVE, 0), SENT + 9999), IsEmpty());
  EXPECT_THAT(
      stale_reasons(sent(1, 1, 1, 1.0, UsageFigures::COPY_AFTER_TROUBLE), SENT),
      ElementsAre("rate limits are the last good copy — the usage service sent no figures"));
  // Both reasons can hold at once, and the age is named first.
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
  // Half a minute after sending, the countdowns have dropped by a whole step because they round
  // down: 205.5 minutes show as 3h 25m, and 2999.5 as 2d 1h.
  EXPECT_THAT(tray_menu_lines(r, SENT + 30),
              ElementsAre("Session 72 % · resets in 3h 25m", "Week 49 % · resets in 2d 1h",
                          "Today $5.44 · 1.2M tokens", "GitHub 3 issues · 2 PRs"));
  r.record.issues = 1;
  r.record.prs = 1;
  EXPECT_EQ(tray_menu_lines(r, SENT).back(), "GitHub 1 issue · 1 PR");
  // The sessions that wait come first, four at most.
  EXPECT_THAT(tray_menu_lines(waiting(r, 2), SENT + 30),
              ElementsAre("Claude needs you — tolvo · Claude needs your permission to use Bash · "
                          "2 min ago",
                          "Claude is done — p1 · 3 min ago", "Session 72 % · resets in 3h 25m",
                          "Week 49 % · resets in 2d 1h", "Today $5.44 · 1.2M tokens",
                          "GitHub 1 issue · 1 PR"));
  const std::vector<std::string> many = tray_menu_lines(waiting(r, 7), SENT);
  // Seven sessions wait: four get a line, one line sums up the other three, and the four lines of
  // figures follow.
  ASSERT_EQ(many.size(), TRAY_WAIT_LINES + 1 + 4);
  // The newest comes first, so index 3 is "p3", which finished 270 s before SENT, rounded down to
  // 4 minutes.
  EXPECT_EQ(many[3], "Claude is done — p3 · 4 min ago");
  EXPECT_EQ(many[4], "+ 3 more sessions waiting");
  EXPECT_EQ(tray_menu_lines(waiting(r, 5), SENT)[4], "+ 1 more session waiting");
  // The weekly reset time is still set in this record, yet a copied figure shows "last good copy"
  // in place of a countdown. Without a cost and with GitHub absent, those two lines are dropped.
  SentRecord bare = sent(5, 0, 1, std::nullopt, UsageFigures::COPY_AFTER_TROUBLE);
  bare.record.github_present = false;
  EXPECT_THAT(tray_menu_lines(bare, SENT),
              ElementsAre("Session 5 % · last good copy", "Week 1 % · last good copy"));
}

}  // namespace
}  // namespace tolvo
