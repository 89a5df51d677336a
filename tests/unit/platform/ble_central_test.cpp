// The QtBluetooth central and the link on a machine without a Bluetooth adapter: every
// failure must surface as an error with the library's reason, never as a crash or a spin.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <QBluetoothLocalDevice>
#include <chrono>
#include <thread>

#include "child_process.h"
#include "core/log.h"
#include "daemon/record_sources.h"
#include "daemon/worker.h"
#include "fake_ble.h"
#include "link/ble_link.h"
#include "platform/ble_central.h"
#include "temp_env.h"

namespace tolvo {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Scans every ~12 s for a week in a place full of advertisers that come and go (phones,
// watches, rotating private addresses): what the central keeps is one scan's worth.
TEST(LatestScan, KeepsOnlyWhatTheLatestScanSaw) {
  LatestScan<int> memory;
  for (int scan = 0; scan < 1000; ++scan) {
    std::vector<std::pair<std::string, int>> seen = {{"desk", scan}};
    for (int i = 0; i < 5; ++i) seen.emplace_back("passer-" + std::to_string(scan * 5 + i), i);
    memory.replace(std::move(seen));
  }
  EXPECT_EQ(memory.size(), 6u);
  EXPECT_EQ(memory.find("desk"), 999);  // what the latest scan learnt of it
  EXPECT_EQ(memory.find("passer-4999"), 4);
  EXPECT_EQ(memory.find("passer-4994"), std::nullopt);  // gone with the scan before
  memory.replace({});
  EXPECT_EQ(memory.find("desk"), std::nullopt);
  EXPECT_EQ(memory.size(), 0u);
}

class NoAdapter : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensure_qt_app();
    if (QBluetoothLocalDevice().isValid()) GTEST_SKIP() << "this machine has a Bluetooth adapter";
    drain_log_queue(LOG_QUEUE_CAPACITY);
  }
  testing::TempDir dir;
  testing::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.str()};
};

TEST_F(NoAdapter, ScanAndConnectFailWithTheLibrarysReason) {
  try {
    ble_central().scan(BLE_SCAN_TIME, nullptr);
    ADD_FAILURE() << "the scan ran without an adapter";
  } catch (const BleError& e) {
    EXPECT_THAT(e.what(), HasSubstr("adapter"));
  }
  EXPECT_THROW(ble_central().connect("11:22:33:44:55:66", BLE_CONNECT_TIMEOUT, nullptr), BleError);
}

TEST_F(NoAdapter, TheLinkLetsTheScanFailureLeave) {
  Event stop, wake;
  DemoSource demo;
  try {
    run_ble(demo, LinkEvents{&stop, &wake, nullptr});
    ADD_FAILURE() << "run_ble returned without an adapter";
  } catch (const BleError& e) {
    EXPECT_THAT(e.what(), HasSubstr("adapter"));
  }
  auto lines = drain_log_queue(LOG_QUEUE_CAPACITY);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(11), "Scanning for 'Tolvo Controller'...");
  // The window says why nothing is scanning, in the library's words.
  const Status status = _snapshot_status();
  EXPECT_EQ(status.state, "err");
  EXPECT_THAT(status.label, ::testing::StartsWith("BLE error: "));
  EXPECT_THAT(status.label, HasSubstr("adapter"));
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST_F(NoAdapter, TheDaemonKeepsSayingWhyAndStopsOnInterrupt) {
  testing::ChildProcess daemon(TOLVO_BUILD_DIR "/tolvo-daemon", {"--demo", "--headless"},
                               {{"HOME", dir.str()}, {"XDG_CONFIG_HOME", dir.str()}});
  const std::string retry = "Transport error: ";
  ASSERT_TRUE(daemon.wait_for_output(retry, 30s)) << daemon.out();
  // One more round proves it keeps trying; the limit only keeps a broken build from hanging.
  for (int i = 0; i < 300 && count(daemon.out(), retry) < 2; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_GE(count(daemon.out(), retry), 2u) << daemon.out();
  EXPECT_THAT(daemon.out(), HasSubstr("adapter"));
  EXPECT_GE(count(daemon.out(), "Scanning for 'Tolvo Controller'..."), 2u);
  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.wait(30s), 0) << daemon.out() << daemon.err();
}

}  // namespace
}  // namespace tolvo
