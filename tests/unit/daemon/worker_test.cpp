#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daemon/log.h"
#include "daemon/worker.h"
#include "record/source_cache.h"
#include "temp_env.h"

#include <filesystem>
#include <functional>

namespace tolvo {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> logged() {
  std::vector<std::string> out;
  for (auto& l : _drain_log_queue(LOG_QUEUE_CAPACITY)) out.push_back(l.substr(11));
  return out;
}

Json saved(const std::string& transport, const std::string& token = "") {
  Json cfg = Json::object();
  cfg["github_token"] = token;
  cfg["brightness"] = 80;
  cfg["transport"] = transport;
  return cfg;
}

class OnSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _drain_log_queue(LOG_QUEUE_CAPACITY);
    ctx.wake_event = &wake;
    ctx.reload_event = &reload;
    ctx.last_transport = "ble";
  }
  Event wake, reload;
  SaveContext ctx;
};

TEST_F(OnSaveTest, SameTransportWakesWithoutReload) {
  _on_save(ctx, saved("ble", "ghp_x"));
  EXPECT_TRUE(wake.is_set());
  EXPECT_FALSE(reload.is_set());
  EXPECT_THAT(logged(), ElementsAre("Settings saved: transport=ble brightness=80 github=set"));
}

TEST_F(OnSaveTest, TransportChangeReloads) {
  _on_save(ctx, saved("usb"));
  EXPECT_TRUE(reload.is_set());
  EXPECT_TRUE(wake.is_set());
  EXPECT_EQ(ctx.last_transport, "usb");
  EXPECT_THAT(logged(), ElementsAre("Settings saved: transport=usb brightness=80 github=cleared"));
}

TEST_F(OnSaveTest, SerialOverrideLogsOncePerChangeAndNeverReloads) {
  ctx.args.serial = "COM3";
  _on_save(ctx, saved("usb"));
  _on_save(ctx, saved("usb"));
  EXPECT_FALSE(reload.is_set());
  EXPECT_EQ(ctx.last_transport, "usb");
  EXPECT_THAT(logged(),
              ElementsAre("Settings saved: transport=usb brightness=80 github=cleared",
                          "Transport changed in settings, but the --serial CLI override is active "
                          "— restart the daemon to apply it.",
                          "Settings saved: transport=usb brightness=80 github=cleared"));
}

TEST_F(OnSaveTest, EmptySerialValueDoesNotOverride) {
  ctx.args.serial = "";
  _on_save(ctx, saved("usb"));
  EXPECT_TRUE(reload.is_set());
}

TEST_F(OnSaveTest, ExpiresTheSourceCaches) {
  SourceCache<int> cache;
  cache.store(1, "h", 1000.0);
  _on_save(ctx, saved("ble"));
  EXPECT_EQ(cache.at.load(), 0.0);
  EXPECT_TRUE(cache.data.has_value());
}

}  // namespace
}  // namespace tolvo

namespace tolvo {
namespace {

class WorkerLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    _drain_log_queue(LOG_QUEUE_CAPACITY);
    LinkRunners fake;
    fake.serial = [this](const std::string& port, int baud, bool demo,
                         const std::optional<std::string>&, Event*, Event*, Event*) {
      runs.push_back("serial " + port + " " + std::to_string(baud) + (demo ? " demo" : ""));
      next();
    };
    fake.ble = [this](bool, const std::optional<std::string>&, Event*, Event*, Event*) {
      runs.push_back("ble");
      next();
    };
    _set_links_for_testing(fake);
  }
  void TearDown() override { _set_links_for_testing(std::nullopt); }
  void next() {
    auto step = steps.at(runs.size() - 1);
    step();
  }
  void store(const std::string& text) {
    testing::write_file(std::filesystem::path(dir.str()) / "tolvo" / "config.json", text);
  }

  testing::TempDir dir;
  testing::ScopedEnv xdg{"XDG_CONFIG_HOME", dir.str()};
  Event stop, wake, reload;
  std::vector<std::string> runs;
  std::vector<std::function<void()>> steps;
};

TEST_F(WorkerLoopTest, ChoosesTheLinkFromCommandLineThenSettings) {
  struct Case {
    std::optional<std::string> serial;
    std::string stored;
    std::string run;
    std::string line;
  } cases[] = {
      {"COM3", R"({"transport": "ble"})", "serial COM3 115200", "Transport: USB serial (COM3)"},
      {std::nullopt, R"({"transport": "usb"})", "serial auto 115200",
       "Transport: USB serial (auto)"},
      {"", R"({"transport": "usb"})", "serial auto 115200", "Transport: USB serial (auto)"},
      {std::nullopt, R"({"transport": "USB"})", "ble", "Transport: BLE"},
      {std::nullopt, R"({})", "ble", "Transport: BLE"},
  };
  for (const auto& c : cases) {
    runs.clear();
    steps = {[this] { stop.set(); }};
    stop.clear();
    store(c.stored);
    Args args;
    args.serial = c.serial;
    run_worker(args, std::nullopt, &stop, &wake, &reload);
    EXPECT_THAT(runs, ElementsAre(c.run));
    EXPECT_THAT(logged(), ElementsAre(c.line));
  }
}

TEST_F(WorkerLoopTest, ReloadSwitchesToTheNewlySavedTransport) {
  store(R"({"transport": "ble"})");
  steps = {[this] {
             store(R"({"transport": "usb"})");
             reload.set();
           },
           [this] { stop.set(); }};
  Args args;
  args.demo = true;
  run_worker(args, std::nullopt, &stop, &wake, &reload);
  EXPECT_THAT(runs, ElementsAre("ble", "serial auto 115200 demo"));
  EXPECT_FALSE(reload.is_set());
  EXPECT_THAT(logged(), ElementsAre("Transport: BLE", "Transport setting changed — switching now",
                                    "Transport: USB serial (auto)"));
}

TEST_F(WorkerLoopTest, StopWinsOverReload) {
  steps = {[this] {
    reload.set();
    stop.set();
  }};
  run_worker(Args{}, std::nullopt, &stop, &wake, &reload);
  EXPECT_THAT(runs, ElementsAre("ble"));
  EXPECT_TRUE(reload.is_set());
}

TEST_F(WorkerLoopTest, AnErrorLeavingALinkIsLoggedAndTheChoiceStartsAgain) {
  steps = {[] { throw std::runtime_error("Bluetooth adapter is powered off"); },
           [this] { stop.set(); }};
  run_worker(Args{}, std::nullopt, &stop, &wake, nullptr);
  EXPECT_THAT(runs, ElementsAre("ble", "ble"));
  EXPECT_THAT(logged(),
              ElementsAre("Transport: BLE",
                          "Transport error: Bluetooth adapter is powered off — retrying in 2s",
                          "Transport: BLE"));
}

TEST_F(WorkerLoopTest, HeadlessLoopEndsWhenTheLinkReturnsWithoutReload) {
  steps = {[] {}};
  run_worker(Args{}, std::nullopt, &stop, &wake, nullptr);
  EXPECT_THAT(runs, ElementsAre("ble"));
}

}  // namespace
}  // namespace tolvo
