// A wake from outside: the windowed daemon on a real X server (Xvfb with a tray host), its
// Save button clicked as a user would, pushes the next record over Bluetooth LE at once.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include "../e2e/window_support.h"
#include "ble_support.h"

namespace tolvo {
namespace {

using namespace std::chrono_literals;
using testing::BleDaemon;
using testing::BleJson;
using testing::ChildProcess;
using testing::FakeBluez;
using testing::find_block;
using testing::index_of;
using testing::lines_at;
using testing::TempDir;
using testing::XDisplay;

const std::filesystem::path kArtifacts = TOLVO_BUILD_DIR "/artifacts";
const std::string kDesk = "C0:FF:EE:00:00:01";

TEST(BleWake, SaveInTheWindowPushesTheNextRecordAtOnce) {
  FakeBluez bluez;
  // The reset comes first because events() returns everything recorded since the last one, and the
  // final comparison needs the writes of this run alone.
  ASSERT_TRUE(bluez.configure(
      {{"reset", true},
       {"devices", BleJson::array({BleJson{{"address", kDesk}, {"name", "Tolvo Controller"}}})}}));
  XDisplay display(true);
  ASSERT_TRUE(display.error().empty()) << display.error();

  TempDir home;
  std::filesystem::create_directories(home.path() / "runtime");
  // The XDG rules want the runtime directory open to its owner only (mode 0700).
  std::filesystem::permissions(home.path() / "runtime", std::filesystem::perms::owner_all);
  // Ten minutes between records: a second record within the test's limits comes from the wake.
  testing::write_file(home.path() / "config" / "tolvo" / "config.json",
                      R"({"poll_interval": 600})");
  // main() puts QT_QPA_PLATFORM=offscreen into this process's environment; a daemon running with
  // that value would show no X window to find or click.
  ChildProcess daemon(TOLVO_BUILD_DIR "/tolvo-daemon", {"--demo"},
                      {{"HOME", home.str()},
                       {"XDG_CONFIG_HOME", home.str() + "/config"},
                       {"XDG_RUNTIME_DIR", home.str() + "/runtime"},
                       {"DISPLAY", display.name()},
                       {"WAYLAND_DISPLAY", std::nullopt},
                       {"QT_QPA_PLATFORM", std::nullopt}});
  auto log = [&] { return testing::log_lines(daemon.out()); };
  auto logged = [&](const std::string& pattern, std::size_t times) {
    // Each poll counts over the whole log so far, so `times` is a total since the start, not a
    // number of new lines.
    return testing::eventually(
        [&] {
          std::size_t n = 0;
          for (const auto& l : log()) n += BleDaemon::matches(l, pattern);
          return n >= times;
        },
        testing::kBleStep);
  };

  // The first record has to be out before the click, or the second "Sent OK" could not be put down
  // to the wake.
  ASSERT_TRUE(logged("Sent OK", 1)) << daemon.out() << daemon.err();
  const auto win = display.wait_for_window("^Tolvo$", 60s);
  ASSERT_TRUE(win) << daemon.out() << daemon.err();
  std::this_thread::sleep_for(1500ms);  // the window's first paint
  QImage shot = display.screenshot(*win, kArtifacts / "ble_wake_window.png");
  ASSERT_FALSE(shot.isNull());
  auto save = find_block(shot, QColor("#d97757"), 60, 20, shot.height() - 100, shot.height());
  ASSERT_TRUE(save) << "no Save button in " << (kArtifacts / "ble_wake_window.png");
  // The block was found in a screenshot of this same window, so its pixel position serves directly
  // as the window-relative position xdotool takes.
  display.run("xdotool", {"mousemove", "--window", *win, std::to_string(save->x()),
                          std::to_string(save->y()), "click", "1"});

  ASSERT_TRUE(logged("Sent OK", 2)) << daemon.out() << daemon.err();
  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(60s), 0) << daemon.out() << daemon.err();

  testing::keep_output("ble_" + testing::current_test_name() + ".log",
                       daemon.out() + "--- stderr:\n" + daemon.err());
  const auto lines = log();
  // The four messages must follow one another with nothing between. If no "Settings saved: " line
  // exists, index_of gives lines.size() and lines_at fails, saying the log ends too early.
  EXPECT_TRUE(lines_at(lines, index_of(lines, "Settings saved: *"),
                       {"Settings saved: transport=ble brightness=100 github=cleared",
                        "Wake — pushing payload now", "Sending: *", "Sent OK"}))
      << daemon.out();
  const auto records = testing::sent_records(lines);
  // This stops the test on a mismatch, since records[0] and records[1] are read below.
  ASSERT_EQ(records.size(), 2u) << daemon.out();
  std::string written;
  // Joining the writes in order makes the check independent of how a record was cut up: "7b7d"
  // then "0a" gives "{}" and its closing newline.
  for (const BleJson& w : bluez.events("WriteValue")) {
    EXPECT_EQ(w["outcome"], "ok") << w;
    written += testing::from_hex(w.value("hex", ""));
  }
  EXPECT_EQ(written, records[0] + "\n" + records[1] + "\n");
}

}  // namespace
}  // namespace tolvo
