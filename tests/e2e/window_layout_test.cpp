// The daemon's window on the screens it is made for: a 1366 x 768 laptop at 100 % and a
// 1920 x 1080 screen at 150 % (QT_SCALE_FACTOR=1.5), on a real X server (Xvfb) with a tray
// host. Screenshots are kept in the build tree under artifacts/.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <QColor>
#include <QImage>
#include <filesystem>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_env.h"
#include "window_support.h"

namespace tolvo {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::find_block;
using testing::TempDir;
using testing::XDisplay;

const std::string kDaemon = TOLVO_BUILD_DIR "/tolvo-daemon";
const std::filesystem::path kArtifacts = TOLVO_BUILD_DIR "/artifacts";

const QColor kTerra("#d97757");
const QColor kInput("#26221d");  // the fill of the window's other buttons

struct Screen {
  const char* name;
  int width, height;
  const char* scale;  // QT_SCALE_FACTOR, "" for none
  double factor;
};

void PrintTo(const Screen& screen, std::ostream* out) {
  *out << screen.name;
}

// The [from, to) pixel runs of `colour` on row `y` at least `min` pixels long.
std::vector<std::pair<int, int>> runs_on_row(const QImage& img, const QColor& colour, int y,
                                             int min) {
  std::vector<std::pair<int, int>> runs;
  int x = 0;
  while (x < img.width()) {
    if ((img.pixel(x, y) & 0xffffff) != (colour.rgb() & 0xffffff)) {
      ++x;
      continue;
    }
    int end = x;
    while (end < img.width() && (img.pixel(end, y) & 0xffffff) == (colour.rgb() & 0xffffff)) ++end;
    if (end - x >= min) runs.emplace_back(x, end);
    x = end;
  }
  return runs;
}

class WindowOnScreen : public ::testing::TestWithParam<Screen> {};

// The whole window is on the screen: the footer's three buttons are drawn, each whole, in
// order, even with a settings path far wider than the screen. With --serial the transport
// choice shows USB serial (greyed, as a choice that is not offered), not Bluetooth.
TEST_P(WindowOnScreen, FitsWithEveryFooterButtonOnTheScreen) {
  const Screen& screen = GetParam();
  XDisplay display(true,
                   std::to_string(screen.width) + "x" + std::to_string(screen.height) + "x24");
  ASSERT_TRUE(display.error().empty()) << display.error();
  TempDir home;
  std::filesystem::create_directories(home.path() / "runtime");
  std::filesystem::permissions(home.path() / "runtime", std::filesystem::perms::owner_all);
  const std::string long_config =
      home.str() + "/config/" + std::string(110, 'c') + "/" + std::string(110, 'd');
  std::map<std::string, std::optional<std::string>> env = {
      {"HOME", home.str()},
      {"XDG_CONFIG_HOME", long_config},
      {"XDG_RUNTIME_DIR", home.str() + "/runtime"},
      {"DISPLAY", display.name()},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"QT_QPA_PLATFORM", std::nullopt},
      {"QT_SCALE_FACTOR", *screen.scale ? std::optional<std::string>(screen.scale) : std::nullopt}};
  testing::FakeSerialDevice device;
  ASSERT_FALSE(device.path().empty());
  ChildProcess daemon(kDaemon, {"--demo", "--serial", device.path()}, env);
  auto win = display.wait_for_window("^Tolvo$", 60s);
  ASSERT_TRUE(win) << daemon.out() << daemon.err();
  std::this_thread::sleep_for(1500ms);  // a few drain ticks: the log view has lines

  const std::string geometry = display.run("xdotool", {"getwindowgeometry", *win});
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      geometry, m, std::regex(R"(Position: (-?\d+),(-?\d+)[\s\S]*Geometry: (\d+)x(\d+))")))
      << geometry;
  const int x = std::stoi(m[1]), y = std::stoi(m[2]), w = std::stoi(m[3]), h = std::stoi(m[4]);
  EXPECT_GE(x, 0) << geometry;
  EXPECT_GE(y, 0) << geometry;
  EXPECT_LE(x + w, screen.width) << geometry;
  EXPECT_LE(y + h, screen.height) << geometry;

  const QImage shot =
      display.screenshot("root", kArtifacts / (std::string("window_") + screen.name + ".png"));
  ASSERT_EQ(shot.size(), QSize(screen.width, screen.height));
  display.screenshot(*win, kArtifacts / (std::string("window_") + screen.name + "_window.png"));
  const int px = static_cast<int>(screen.factor);  // whole pixels per logical pixel, at least
  auto save = find_block(shot, kTerra, 60 * px, 20 * px, 0, shot.height());
  ASSERT_TRUE(save) << "no Save button on the screen";
  // A row through the buttons above their labels: Hide to tray, Save, Quit, each with its
  // right edge on the screen (a run cut by the screen's edge ends at the edge).
  const int row = save->y() - static_cast<int>(12 * screen.factor);
  const auto inputs = runs_on_row(shot, kInput, row, 30 * px);
  const auto saves = runs_on_row(shot, kTerra, row, 60 * px);
  ASSERT_EQ(saves.size(), 1u);
  std::vector<std::pair<int, int>> left, right;
  for (const auto& run : inputs) (run.second <= saves[0].first ? left : right).push_back(run);
  ASSERT_FALSE(left.empty()) << "no Hide to tray button left of Save";
  ASSERT_EQ(right.size(), 1u) << "no Quit button right of Save";
  EXPECT_LT(right[0].second, shot.width() - 1);
  EXPECT_LT(saves[0].second, right[0].first);
  EXPECT_LT(save->y() + 20 * px, shot.height());

  // The transport choice, between the header (with the status dot) and the footer: a greyed
  // checked radio disc, and no live (accent) one on its row. The Now panel above shows bars and
  // parts of bars in the accent colour, some as narrow as a disc, so only that row counts.
  const int below_header = static_cast<int>(70 * screen.factor);
  const int footer_top = save->y() - 30 * px;
  const int disc = static_cast<int>(24 * screen.factor);
  const auto greyed =
      find_block(shot, QColor("#8a857a"), 10 * px, 10 * px, below_header, footer_top, disc);
  ASSERT_TRUE(greyed) << "no greyed radio disc";
  const int reach = static_cast<int>(16 * screen.factor);
  EXPECT_FALSE(
      find_block(shot, kTerra, 10 * px, 10 * px, greyed->y() - reach, greyed->y() + reach, disc));

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(30s), 0) << daemon.out() << daemon.err();
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowOnScreen,
                         ::testing::Values(Screen{"1366x768", 1366, 768, "", 1.0},
                                           Screen{"1920x1080_150", 1920, 1080, "1.5", 1.5}),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& c : name)
                             if (c == 'x') c = '_';
                           return name;
                         });

}  // namespace
}  // namespace tolvo
