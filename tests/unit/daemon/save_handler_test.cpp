#include "daemon/save_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/source_cache.h"

namespace tolvo {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> logged() {
  std::vector<std::string> out;
  for (auto& l : drain_log_queue(LOG_QUEUE_CAPACITY)) out.push_back(l.substr(11));
  return out;
}

Settings saved(const std::string& transport, const std::string& token = "") {
  Settings cfg;
  cfg.github_token = token;
  cfg.brightness = 80;
  cfg.transport = transport;
  return cfg;
}

class OnSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drain_log_queue(LOG_QUEUE_CAPACITY);
    ctx.wake_event = &wake;
    ctx.reload_event = &reload;
    ctx.last_transport = "ble";
    ctx.assembler = std::make_shared<AssemblerHandle>();
  }
  Event wake, reload;
  SaveContext ctx;
  const std::function<void(const Settings&)> on_save = save_callback(ctx);  // as the window has it
};

TEST_F(OnSaveTest, SameTransportWakesWithoutReload) {
  on_save(saved("ble", "ghp_x"));
  EXPECT_TRUE(wake.is_set());
  EXPECT_FALSE(reload.is_set());
  EXPECT_THAT(logged(), ElementsAre("Settings saved: transport=ble brightness=80 github=set"));
}

TEST_F(OnSaveTest, TransportChangeReloads) {
  on_save(saved("usb"));
  EXPECT_TRUE(reload.is_set());
  EXPECT_TRUE(wake.is_set());
  EXPECT_EQ(ctx.last_transport, "usb");
  EXPECT_THAT(logged(), ElementsAre("Settings saved: transport=usb brightness=80 github=cleared"));
}

TEST_F(OnSaveTest, SerialOverrideLogsOncePerChangeAndNeverReloads) {
  ctx.args.serial = "COM3";
  on_save(saved("usb"));
  on_save(saved("usb"));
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
  on_save(saved("usb"));
  EXPECT_TRUE(reload.is_set());
}

TEST_F(OnSaveTest, ExpiresTheSourceCaches) {
  SourceCache<int> cache(ctx.assembler->caches());  // one of the worker's assembler's
  cache.store(1, "h", 1000.0);
  on_save(saved("ble"));
  EXPECT_EQ(cache.at.load(), 0.0);
  EXPECT_TRUE(cache.data.has_value());
}
}  // namespace
}  // namespace tolvo
