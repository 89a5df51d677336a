#include <gtest/gtest.h>

#include <QCheckBox>
#include <filesystem>
#include <memory>
#include <string>

#include "core/events.h"
#include "http_server.h"
#include "local_services.h"
#include "qt_app.h"
#include "record/assembler.h"
#include "shell/main_window.h"
#include "temp_env.h"
#include "win_test_access.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using testing::LoopbackHttpServer;
using testing::ScopedEnv;
using testing::TempDir;

// A flag stored as null is the key's default both in the box the window ticks and in the flag
// the record sends the device: a settings file that says nothing cannot show one thing and send
// another.
class StoredNull : public ::testing::Test, protected testing::LocalServices {};

TEST_F(StoredNull, WindowAndRecordShowTheDefault) {
  api.reply("POST", "/v1/messages",
            {200,
             {{"anthropic-ratelimit-unified-5h-utilization", "0.25"},
              {"anthropic-ratelimit-unified-7d-utilization", "0.5"},
              {"anthropic-ratelimit-unified-5h-status", "allowed"}},
             "{}"});
  testing::write_file(fs::path(config.str()) / "tolvo" / "config.json",
                      R"({"today_show_cost": null, "today_show_cache": null, "power_save": null})");

  Event stop;
  Win window([](const Settings&) {}, &stop,
             AutostartOps{[] { return false; }, [] { return false; }, [](bool) { return false; }});
  RecordAssembler assembler{std::optional<std::string>("start-token")};
  const Json record = Json::parse(assembler.build_payload().text);

  const struct {
    const char* record_key;
    QCheckBox* box;
    bool fallback;
  } flags[] = {
      {"tac", ui_of(window).chk_today_cost, true},
      {"tch", ui_of(window).chk_today_cache, true},
      {"ps", ui_of(window).chk_power_save, false},
  };
  for (const auto& f : flags) {
    SCOPED_TRACE(f.record_key);
    EXPECT_EQ(f.box->isChecked(), f.fallback);
    EXPECT_EQ(record[f.record_key], f.fallback);
  }
}

}  // namespace
}  // namespace tolvo
