// The desktop notices end to end on a private session bus (tests/support/with_notifications.sh):
// records handed over as the link hands them to the window reach python-dbusmock's
// notification_daemon, each notice once, also across a restart of the window; without the
// service on the bus the notices go to the fallback (the tray) instead.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "core/sent_record.h"
#include "settings/config.h"
#include "shell/main_window.h"
#include "shell/notifier.h"
#include "temp_env.h"
#include "win_test_access.h"

namespace tolvo {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr double T0 = 1773144000.0;  // 2026-03-10T12:00:00Z
// How long the fake may take to log what it was sent (a loaded machine, the bus starting).
constexpr qint64 SERVICE_WAIT_MS = 20'000;

bool with_service() {
  const char* v = std::getenv("TOLVO_FAKE_NOTIFICATIONS");
  return v && std::string(v) == "yes";
}

// The summaries of the Notify calls the fake logged, in order.
std::vector<std::string> notified() {
  std::vector<std::string> out;
  const std::string log = testing::read_file(std::getenv("TOLVO_FAKE_NOTIFICATIONS_LOG"));
  // <time> Notify "Tolvo" 0 "" "<summary>" "<body>" …
  static const std::regex call(R"re(^[0-9.]+ Notify "Tolvo" 0 "" "([^"]*)" )re");
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::smatch m;
    const std::string line = log.substr(start, end - start);
    if (std::regex_search(line, m, call)) out.push_back(m[1]);
    start = end + 1;
  }
  return out;
}

// Runs the event loop until the fake has logged `count` calls (or the wait ends), then returns
// what it logged.
std::vector<std::string> notified_when(std::size_t count) {
  QElapsedTimer timer;
  timer.start();
  while (notified().size() < count && timer.elapsed() < SERVICE_WAIT_MS) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    QThread::msleep(20);
  }
  return notified();
}

Record reading(long long session, long long minutes, long long prs) {
  Record r;
  r.session_percent = session;
  r.session_reset_minutes = minutes;
  r.weekly_percent = 20;
  r.weekly_reset_minutes = 5000;
  r.session_status = "allowed";
  r.usage_ok = true;
  r.github_present = true;
  r.issues = 0;
  r.prs = prs;
  return r;
}

// A record as the link publishes it, then one tick of the window's drain timer.
void hand_over(Win& win, const Record& record, double at) {
  publish_sent_record(record, T0 + at);
  ui_of(win).drain();
}

TEST(Notifications, RecordsThroughTheWindowReachTheServiceOnceEach) {
  if (!with_service()) GTEST_SKIP() << "run without the notification service";
  Event stop;
  {
    Win win([](const Settings&) {}, &stop);
    hand_over(win, reading(70, 200, 1), 0);
    hand_over(win, reading(85, 199, 1), 60);
    hand_over(win, reading(86, 198, 1), 120);
    hand_over(win, reading(86, 198, 1), 180);  // a cached copy
    hand_over(win, reading(97, 196, 1), 240);
    EXPECT_THAT(notified_when(2), ElementsAre("Session limit at 80 %", "Session limit at 95 %"));
  }
  // A new start of the window in the same rate-limit window: nothing told again; the review
  // request that follows marks the end of what it sent.
  Win again([](const Settings&) {}, &stop);
  hand_over(again, reading(98, 195, 1), 300);
  hand_over(again, reading(99, 194, 2), 360);
  EXPECT_THAT(notified_when(3),
              ElementsAre("Session limit at 80 %", "Session limit at 95 %", "New review request"));
}

// "summary | body" of each Notify call the fake logged, in order.
std::vector<std::string> notified_texts() {
  std::vector<std::string> out;
  const std::string log = testing::read_file(std::getenv("TOLVO_FAKE_NOTIFICATIONS_LOG"));
  static const std::regex call(R"re(^[0-9.]+ Notify "Tolvo" 0 "" "([^"]*)" "([^"]*)" )re");
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    std::smatch m;
    const std::string line = log.substr(start, end - start);
    if (std::regex_search(line, m, call)) out.push_back(m[1].str() + " | " + m[2].str());
    start = end + 1;
  }
  return out;
}

// Each session that starts waiting is told once, by its event; a record that still carries it
// tells nothing; switched off, the notices keep up without telling, so switching on tells only
// what starts waiting after.
TEST(Notifications, EachWaitOfClaudeCodeIsToldOnce) {
  if (!with_service()) GTEST_SKIP() << "run without the notification service";
  Event stop;
  Win win([](const Settings&) {}, &stop);
  const HookEvent perm{
      HookKind::PERMISSION, "s1", "tolvo", "Claude needs your permission to use Bash", T0, "e1"};
  const HookEvent done{HookKind::DONE, "s2", "web", "", T0 + 30, "e2"};
  const HookEvent again{HookKind::QUESTION, "s1", "tolvo", "Claude has a question", T0 + 40, "e3"};
  const HookEvent late{HookKind::DONE, "s3", "api", "", T0 + 50, "e4"};
  auto hand = [&](std::vector<HookEvent> waits, double at) {
    publish_sent_record(reading(10, 200, 0), T0 + at, UsageFigures::LIVE, 60, std::move(waits));
    ui_of(win).drain();
  };
  const std::size_t before = notified_texts().size();
  auto since = [&](std::size_t count) {
    notified_when(before + count);
    const std::vector<std::string> all = notified_texts();
    return std::vector<std::string>(all.begin() + static_cast<long>(before), all.end());
  };
  hand({perm}, 10);
  hand({perm}, 20);
  hand({done, perm}, 31);
  EXPECT_THAT(since(2),
              ElementsAre("Claude needs you | Claude needs your permission to use Bash — tolvo",
                          "Claude is done | Claude is done — web"));

  Settings off = load_settings_stored();
  off.notifications = false;
  save_settings(off);
  hand({again, done}, 41);
  Settings on = off;
  on.notifications = true;
  save_settings(on);
  hand({again, done}, 45);
  hand({late, again, done}, 51);
  EXPECT_THAT(since(3),
              ElementsAre("Claude needs you | Claude needs your permission to use Bash — tolvo",
                          "Claude is done | Claude is done — web",
                          "Claude is done | Claude is done — api"));
}

struct RecordingSender : NoticeSender {
  std::vector<std::string> summaries;
  void send(const Notice& n) override { summaries.push_back(n.summary); }
};

TEST(Notifications, TheServiceTakesThemWhenTheBusHasIt) {
  if (!with_service()) GTEST_SKIP() << "run without the notification service";
  auto tray = std::make_shared<RecordingSender>();
  const std::size_t before = notified().size();
  make_notice_sender(tray)->send({"CI run failed: acme/api", "build on main failed."});
  const std::vector<std::string> after = notified_when(before + 1);
  ASSERT_EQ(after.size(), before + 1);
  EXPECT_EQ(after.back(), "CI run failed: acme/api");
  EXPECT_THAT(tray->summaries, IsEmpty());
}

TEST(Notifications, WithoutTheServiceTheTrayTakesThem) {
  if (with_service()) GTEST_SKIP() << "run with the notification service";
  auto tray = std::make_shared<RecordingSender>();
  make_notice_sender(tray)->send({"New review request", "2 pull requests wait on you."});
  EXPECT_THAT(tray->summaries, ElementsAre("New review request"));
  EXPECT_THAT(notified(), IsEmpty());
}

}  // namespace
}  // namespace tolvo

int main(int argc, char** argv) {
  if (!std::getenv("TOLVO_FAKE_NOTIFICATIONS_LOG") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    std::fprintf(stderr,
                 "This test sends desktop notifications; run it through "
                 "tests/support/with_notifications.sh so that they reach a fake service.\n");
    return 1;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
