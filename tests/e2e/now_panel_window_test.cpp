// The main window's Now panel and the tray at a glance, on a real X server (Xvfb) with a tray
// host: records are handed over the way the worker hands them (publish_sent_record), the
// window's own drain timer takes them, and the panel's labels and the tray's tool tip are read
// as they show. Screenshots are kept in the build tree under artifacts/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QSystemTrayIcon>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>

#include "core/sent_record.h"
#include "core/time.h"
#include "platform_base/clock.h"
#include "shell/app_icon.h"
#include "shell/main_window.h"
#include "shell/now_panel.h"
#include "shell/tray_detail.h"
#include "temp_env.h"
#include "window_support.h"
#include "windows_in_process.h"

namespace tolvo {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using testing::ScopedEnv;
using testing::TempDir;
using testing::XDisplay;

// Four tests drive one main window through records and compare what the panel, the tray tool tip,
// the tray menu and the tray icon show. Each step publishes a record, reads back the sequence
// number it was given and spins until the panel shows that number; checking sooner would read the
// record before it. The latest record lives outside the window, so a test holds no handle to it
// and has to go by the sequence. The fixture points the home, the configuration folder and the
// time zone at values of its own, and the window is a local of each test.
const std::filesystem::path kArtifacts = TOLVO_BUILD_DIR "/artifacts";

// The record the tests start from; a test changes just the fields it is about, so the other
// expected texts stay the same throughout.
Record known_record() {
  Record r;
  r.session_percent = 72;
  r.session_reset_minutes = 206;
  r.weekly_percent = 49;
  // 3000 minutes are exactly 2 days 2 hours, so as soon as any time has passed the remainder
  // rounds down to the "2d 1h" the tests expect.
  r.weekly_reset_minutes = 3000;
  r.session_status = "allowed";
  r.usage_ok = true;
  r.cost_today = 5.44;
  r.cost_week = 38.1;
  r.opus_share = 60;
  r.sonnet_share = 30;
  r.haiku_share = 10;
  r.fable_share = 0;
  r.cache_hit_percent = 91;
  // Shown shortened, as "1.2M tokens".
  r.tokens_today = 1234567;
  r.sessions_today = 4;
  r.project = "tolvo";
  r.github_present = true;
  r.issues = 3;
  r.prs = 2;
  r.ci_present = true;
  r.ci_status = "fail";
  r.ci_repo = "tolvo";
  r.ci_branch = "main";
  r.ci_workflow = "build";
  r.copilot_present = true;
  r.copilot_seat = "active";
  r.credits_present = true;
  // Agrees with the two fields below: 312 of 500 is 62.4 %.
  r.credits_percent = 62.4;
  r.credits_used = 312;
  r.credits_pool = 500;
  r.mood = "happy";
  r.events = std::vector<std::string>{"Session 72%", "CI failed: tolvo"};
  return r;
}

class NowPanelUnderX : public testing::WindowsInProcess<true> {
 protected:
  // A missing label gives a placeholder text with its name, so a comparison fails with a readable
  // message instead of through a null pointer.
  static QString text_of(Win& w, const char* name) {
    auto* label = w.findChild<QLabel*>(QLatin1String(name));
    return label ? label->text() : QStringLiteral("<no label %1>").arg(QLatin1String(name));
  }
  // False for a missing label as well as a hidden one. isVisible() also needs every parent to be
  // visible, so the window must have been shown first.
  static bool visible(Win& w, const char* name) {
    auto* label = w.findChild<QLabel*>(QLatin1String(name));
    return label && label->isVisible();
  }
  // Collects the menu entries above "Show window", without separators, in menu order. The figures
  // are for reading, not clicking, so each one is also expected to be disabled; a failure there is
  // reported, but the line is still collected.
  static std::vector<std::string> figure_lines(QSystemTrayIcon& tray) {
    std::vector<std::string> out;
    for (QAction* a : tray.contextMenu()->actions()) {
      if (a->text() == QStringLiteral("Show window")) break;
      if (!a->isSeparator()) {
        EXPECT_FALSE(a->isEnabled()) << a->text().toStdString();
        out.push_back(a->text().toStdString());
      }
    }
    return out;
  }

  // Declared before the two environment overrides because their initialisers call home.str().
  // Members go in reverse order, so the variables are restored before the folder object is
  // destroyed.
  TempDir home;
  ScopedEnv home_env{"HOME", home.str()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", home.str() + "/config"};
  ScopedEnv zone{"TZ", "UTC0"};
  // Each window gets a pointer to this event. The windows are locals of the test bodies, so they
  // are gone before the fixture and its event.
  Event stop;
};

TEST_F(NowPanelUnderX, ThePanelAndTheTrayShowTheRecordsTheWorkerHandsOver) {
  // The fixture has only just set TZ, so the zone is read again before the window formats any
  // time.
  reload_time_zone();
  // The settings callback does nothing and the autostart operations just return false, so the
  // window runs without acting on the machine's own setup.
  Win w([](const Settings&) {}, &stop,
        AutostartOps{[] { return false; }, [] { return false; }, [](bool) { return false; }});
  QSystemTrayIcon* tray = w.make_tray(_make_app_icon());
  tray->show();
  w.show();
  const std::string id = display_->wait_for_window("^Tolvo$", 30s).value_or("");
  ASSERT_FALSE(id.empty());

  // Before the first record: the connection state, no figure lines.
  set_status("warn", "USB — waiting for the device");
  // The status reaches the tool tip through the window's own timer, not at once, so the test spins
  // the event loop until it arrives.
  ASSERT_TRUE(spin_until([&] { return tray->toolTip() == "Tolvo — USB — waiting for the device"; }))
      << tray->toolTip().toStdString();
  EXPECT_TRUE(figure_lines(*tray).empty());
  EXPECT_EQ(text_of(w, "now_as_of"), "waiting for the first record…");

  struct Case {
    const char* name;
    Record record;
    UsageFigures usage;
    double age;  // seconds before now it was sent
    std::vector<std::pair<const char*, std::string>> labels;
    std::string tooltip;  // the start of it
    // How each line starts, in order; an empty list means the menu is not checked for this case.
    std::vector<std::string> menu;
    // When this is empty the stale line must be hidden and the pace line visible; when set, the
    // other way round.
    std::optional<std::string> stale;  // what the stale line says, when shown
    bool usage_muted;                  // the session and week figures
    bool rest_muted;                   // today, GitHub, CI, Copilot, mood
    const char* shot;
  };
  // A copy with the GitHub, CI, Copilot and credits fields cleared: counts go to zero, optional
  // fields to no value. Usage and cost stay, so a difference on screen comes from the missing
  // block.
  Record no_github = known_record();
  no_github.github_present = false;
  no_github.issues = 0;
  no_github.prs = 0;
  no_github.ci_present = false;
  no_github.ci_status.reset();
  no_github.ci_repo.reset();
  no_github.ci_branch.reset();
  no_github.ci_workflow.reset();
  no_github.copilot_present = false;
  no_github.copilot_seat.reset();
  no_github.credits_present.reset();
  no_github.credits_percent.reset();
  no_github.credits_used.reset();
  no_github.credits_pool.reset();
  no_github.events = std::vector<std::string>{"All quiet"};
  // All cases run in one window, so each also shows that nothing is left over from the one before.
  // A refused probe mutes just the session and week figures, while 300 seconds without a new
  // record mutes the rest too. The case that is stale by age has to stay last, because the tool
  // tip check after the loop relies on it.
  const std::vector<Case> cases = {
      {"a normal record",
       known_record(),
       UsageFigures::LIVE,
       0,
       {{"now_session_value", "72 %"},
        {"now_session_reset", "resets in 3h 2"},  // 3h 26m, or 3h 25m once a minute passed
        {"now_week_value", "49 %"},
        {"now_week_reset", "resets in 2d 1h"},
        {"now_status", "allowed"},
        {"now_today", "$5.44 · 1.2M tokens · 7 days $38.10 · cache 91 % · 4 conversations · tolvo"},
        {"now_models", "opus 60% sonnet 30% haiku 10%"},
        {"now_github", "3 issues · 2 PRs"},
        {"now_ci", "fail · tolvo/main · build"},
        {"now_copilot", "active · 312/500 credits"},
        {"now_mood", "happy"},
        {"now_events", "Session 72%  ·  CI failed: tolvo"},
        {"now_as_of", "as of "}},
       "Tolvo — session 72 % (resets in 3h 2",
       {"Session 72 % · resets in 3h 2", "Week 49 % · resets in 2d 1h", "Today $5.44 · 1.2M tokens",
        "GitHub 3 issues · 2 PRs"},
       std::nullopt,
       false,
       false,
       "now_panel_normal.png"},
      {"a stale copy after a refused probe",
       known_record(),
       UsageFigures::COPY_AFTER_REFUSAL,
       0,
       {{"now_session_value", "72 %"}, {"now_session_reset", "reset time unknown"}},
       "Tolvo — session 72 % · week 49 % · today $5.44 · stale",
       {"Session 72 % · last good copy", "Week 49 % · last good copy", "Today $5.44 · 1.2M tokens",
        "GitHub 3 issues · 2 PRs"},
       "Stale: rate limits are the last good copy — the usage service refused the request",
       true,
       false,
       "now_panel_stale_copy.png"},
      {"a record without a GitHub block",
       no_github,
       UsageFigures::LIVE,
       0,
       {{"now_github", "off"},
        {"now_ci", "off"},
        {"now_copilot", "off"},
        {"now_events", "All quiet"},
        {"now_today", "$5.44 · 1.2M tokens"}},
       "Tolvo — session 72 % (resets in 3h 2",
       {"Session 72 % · resets in 3h 2", "Week 49 % · resets in 2d 1h",
        "Today $5.44 · 1.2M tokens"},
       std::nullopt,
       false,
       false,
       "now_panel_no_github.png"},
      {"a record no newer one followed for five minutes",
       known_record(),
       UsageFigures::LIVE,
       300,
       {{"now_as_of", " · 5 min ago"}},
       "Tolvo — session 72 % (resets in 3h 2",
       {},
       "Stale: no new record for 5m (polls every 60 s)",
       true,
       true,
       "now_panel_stale_age.png"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The sending time is moved back by the case's age: 300 makes the record five minutes old on
    // arrival, with no waiting. The 60 is the polling interval in seconds that the stale line
    // quotes.
    publish_sent_record(c.record, now() - c.age, c.usage, 60);
    const auto sequence = latest_sent_record()->sequence;
    // shown() is empty until the panel has taken its first record, so it is tested before the
    // sequence is read.
    ASSERT_TRUE(spin_until([&] {
      return w.findChild<NowPanel*>()->shown() &&
             w.findChild<NowPanel*>()->shown()->sequence == sequence;
    }));
    // Matched as substrings, since times such as "3h 2" and the text after "as of " move with the
    // clock.
    for (const auto& [name, text] : c.labels) {
      EXPECT_THAT(text_of(w, name).toStdString(), HasSubstr(text)) << name;
    }
    EXPECT_THAT(tray->toolTip().toStdString(), ::testing::StartsWith(c.tooltip));
    // QString::size() counts UTF-16 units, not bytes, so "·" and "—" count as one each.
    EXPECT_LE(tray->toolTip().size(), 127);
    const std::vector<std::string> lines = figure_lines(*tray);
    for (std::size_t i = 0; i < c.menu.size(); ++i) {
      // Has to be an ASSERT: a menu that is too short ends the test here instead of reading past
      // the end of the list.
      ASSERT_LT(i, lines.size());
      EXPECT_THAT(lines[i], ::testing::StartsWith(c.menu[i]));
    }
    if (!c.menu.empty()) {
      EXPECT_EQ(lines.size(), c.menu.size());
    }
    EXPECT_EQ(visible(w, "now_stale"), c.stale.has_value());
    EXPECT_EQ(visible(w, "now_pace"), !c.stale.has_value());
    if (c.stale) {
      EXPECT_EQ(text_of(w, "now_stale").toStdString(), *c.stale);
    }
    // Meters keep their muted state themselves, other widgets in the dynamic property "nowMuted".
    // A missing widget or an unset property counts as not muted.
    auto muted = [&](const char* name) {
      QWidget* widget = w.findChild<QWidget*>(QLatin1String(name));
      if (auto* meter = dynamic_cast<Meter*>(widget)) return meter->muted();
      return widget && widget->property("nowMuted").toBool();
    };
    for (const char* name :
         {"now_session_bar", "now_week_bar", "now_session_value", "now_week_value"})
      EXPECT_EQ(muted(name), c.usage_muted) << name;
    for (const char* name : {"now_today", "now_github", "now_model_split", "now_credits_bar"})
      EXPECT_EQ(muted(name), c.rest_muted) << name;
    QImage shot = display_->screenshot(id, kArtifacts / c.shot);
    EXPECT_FALSE(shot.isNull());
  }
  // Still the tool tip of the last case, the record that is five minutes old.
  EXPECT_THAT(tray->toolTip().toStdString(), HasSubstr(" · stale"));
  display_->screenshot("root", kArtifacts / "now_panel_desktop.png");
}

// Claude Code sessions that wait for the user head the panel, one line each, newest first, and
// lead the tray's tool tip and menu; a record without them takes them away again.
TEST_F(NowPanelUnderX, WaitingSessionsHeadThePanelAndTheTray) {
  Win w([](const Settings&) {}, &stop,
        AutostartOps{[] { return false; }, [] { return false; }, [](bool) { return false; }});
  QSystemTrayIcon* tray = w.make_tray(_make_app_icon());
  tray->show();
  w.show();
  auto* panel = w.findChild<NowPanel*>();
  const std::string id = display_->wait_for_window("^Tolvo$", 30s).value_or("");
  ASSERT_FALSE(id.empty());
  // Publishes the known record with the given waiting sessions and returns whether the panel took
  // it in time. The event texts mention two waiting sessions on every call, even with an empty
  // list, so the later checks show that the heading follows the list and not those texts.
  auto hand_over = [&](std::vector<HookEvent> waits) {
    Record r = known_record();
    r.events = std::vector<std::string>{"Claude needs you — 2 sessions", "Session 72%"};
    publish_sent_record(r, now(), UsageFigures::LIVE, 60, std::move(waits));
    const auto sequence = latest_sent_record()->sequence;
    return spin_until([&] { return panel->shown() && panel->shown()->sequence == sequence; });
  };
  // One base time for both sessions. 125 seconds read as "2 min ago" and 1500 as "25 min ago", and
  // either text holds for more than 50 seconds longer, so a slow run does not change it.
  const double t = now();
  ASSERT_TRUE(hand_over({{HookKind::PERMISSION, "s1", "tolvo",
                          "Claude needs your permission to use Bash", t - 125, "e1"},
                         {HookKind::DONE, "0f6e2b9c-4d1a", "", "", t - 1500, "e2"}}));
  ASSERT_TRUE(visible(w, "now_waits"));
  EXPECT_EQ(text_of(w, "now_waits").toStdString(),
            "Claude needs you — tolvo · Claude needs your permission to use Bash · 2 min ago\n"
            "Claude is done — 0f6e2b9c · 25 min ago");
  // At the top: above the session bar.
  auto* waits = w.findChild<QLabel*>(QStringLiteral("now_waits"));
  auto* bar = w.findChild<QWidget*>(QStringLiteral("now_session_bar"));
  // Both positions are mapped into the panel, because y values relative to different parents could
  // not be compared. The smaller y is the higher one.
  EXPECT_LT(waits->mapTo(panel, QPoint(0, 0)).y(), bar->mapTo(panel, QPoint(0, 0)).y());
  EXPECT_THAT(tray->toolTip().toStdString(),
              ::testing::StartsWith("Tolvo — Claude needs you — 2 sessions · session 72 %"));
  const std::vector<std::string> lines = figure_lines(*tray);
  // Guards the three indexed reads below.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0],
            "Claude needs you — tolvo · Claude needs your permission to use Bash · 2 min ago");
  EXPECT_EQ(lines[1], "Claude is done — 0f6e2b9c · 25 min ago");
  EXPECT_THAT(lines[2], ::testing::StartsWith("Session 72 %"));
  QImage shot = display_->screenshot(id, kArtifacts / "now_panel_waiting.png");
  EXPECT_FALSE(shot.isNull());

  // An empty list must hide the line and give the start of the tool tip and menu back to the
  // session figure.
  ASSERT_TRUE(hand_over({}));
  EXPECT_FALSE(visible(w, "now_waits"));
  EXPECT_THAT(tray->toolTip().toStdString(), ::testing::StartsWith("Tolvo — session 72 %"));
  EXPECT_THAT(figure_lines(*tray).front(), ::testing::StartsWith("Session 72 %"));
}

// Readings of one window ten minutes apart: the pace shows in the panel and the tool tip.
TEST_F(NowPanelUnderX, PaceShowsOnceTheWindowHasHistory) {
  reload_time_zone();
  Win w([](const Settings&) {}, &stop,
        AutostartOps{[] { return false; }, [] { return false; }, [](bool) { return false; }});
  QSystemTrayIcon* tray = w.make_tray(_make_app_icon());
  tray->show();
  w.show();
  auto* panel = w.findChild<NowPanel*>();
  // The base for all three sending times; the last record is sent at t itself.
  const double t = std::floor(now());
  for (int step = 0; step < 3; ++step) {
    Record r = known_record();
    r.session_percent = 40 + 10 * step;         // one percent a minute
    // Sending time plus remaining time is the same for each step: t − 1200 s + 110 min, t − 600 s
    // + 100 min and t + 90 min are all t + 5400 s. A shifting reset instant would make the
    // readings look like different windows.
    r.session_reset_minutes = 110 - 10 * step;  // one reset instant, 90 min after the last
    publish_sent_record(r, t - 1200 + 600 * step, UsageFigures::LIVE, 60);
    const auto sequence = latest_sent_record()->sequence;
    ASSERT_TRUE(spin_until([&] { return panel->shown() && panel->shown()->sequence == sequence; }));
    // One or two readings do not give a forecast yet; the third, with 20 minutes of history, does.
    if (step < 2) {
      EXPECT_THAT(text_of(w, "now_pace").toStdString(), Not(HasSubstr("at this pace")));
    }
  }
  // From 40 to 60 % in 20 minutes is one percent a minute, so the missing 40 % take 40 minutes.
  // The reset is 90 minutes away, which leaves 50.
  EXPECT_THAT(
      text_of(w, "now_pace").toStdString(),
      AllOf(HasSubstr("Session at this pace: 100 % at "), HasSubstr(", 50 min before reset")));
  EXPECT_THAT(tray->toolTip().toStdString(),
              AllOf(HasSubstr("Tolvo — session 60 % (resets in 1h 2"),
                    HasSubstr("m) · week 49 % · today $5.44 · "
                              "at this pace: 100 % at "),
                    HasSubstr(", 50 min before reset")));
  const std::string id = display_->wait_for_window("^Tolvo$", 30s).value_or("");
  display_->screenshot(id, kArtifacts / "now_panel_pace.png");
}

// The icon carries the session band as a dot in its corner: seen without hovering.
TEST_F(NowPanelUnderX, TheTrayIconMarksTheSessionBand) {
  Win w([](const Settings&) {}, &stop,
        AutostartOps{[] { return false; }, [] { return false; }, [](bool) { return false; }});
  QSystemTrayIcon* tray = w.make_tray(_make_app_icon());
  tray->show();
  auto* panel = w.findChild<NowPanel*>();
  // Samples one pixel inside the dot, as "#rrggbb". The position belongs to a 256 by 256 rendering
  // and has to move with the dot if the icon's layout changes.
  auto corner = [&] {
    return QColor(tray->icon().pixmap(QSize(256, 256)).toImage().pixel(198, 198)).name();
  };
  // Taken before any record is published, for the last check of this test.
  const QString plain = corner();
  // Values on both sides of the limits at 80 and 95. The final 20 shows that the dot also goes
  // back after the highest band.
  const std::vector<std::pair<long long, const char*>> bands = {
      {79, "#7ab988"}, {80, "#e0a96c"}, {94, "#e0a96c"}, {95, "#d96666"}, {20, "#7ab988"}};
  for (auto [percent, colour] : bands) {
    SCOPED_TRACE(percent);
    Record r = known_record();
    r.session_percent = percent;
    publish_sent_record(r, now(), UsageFigures::LIVE, 60);
    const auto sequence = latest_sent_record()->sequence;
    ASSERT_TRUE(spin_until([&] { return panel->shown() && panel->shown()->sequence == sequence; }));
    EXPECT_EQ(corner(), colour);
  }
  // The known record stands at 72 %, which would give the lowest band's colour if live, so the
  // muted dot can only come from the figures being a copy.
  publish_sent_record(known_record(), now(), UsageFigures::COPY_AFTER_TROUBLE, 60);
  const auto sequence = latest_sent_record()->sequence;
  ASSERT_TRUE(spin_until([&] { return panel->shown() && panel->shown()->sequence == sequence; }));
  EXPECT_EQ(corner(), "#8a857a");  // not live: muted
  // The icon without a record differs from the muted colour, so the check above cannot pass on an
  // icon that has no dot.
  EXPECT_NE(plain, "#8a857a");
}

}  // namespace
}  // namespace tolvo
