#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "settings/config.h"
#include "settings/settings_table.h"

namespace tolvo {
namespace {

// What one stored value of one key reads as; every other key keeps its default.
TEST(SettingsTable, EachStoredValueReadsByItsRow) {
  const struct {
    const char* key;
    Json stored;
    Json read;
  } cases[] = {
      // Text: null and other types are the default.
      {"device_name", nullptr, DEVICE_NAME},
      {"device_name", 7, DEVICE_NAME},
      {"device_name", " Desk ", " Desk "},  // kept as stored; readers strip
      {"transport", nullptr, "ble"},
      {"transport", "USB", "USB"},
      // Flags: null is the default, numbers count by their truth, text is the default.
      {"today_show_cost", nullptr, true},
      {"today_show_cache", nullptr, true},
      {"power_save", nullptr, false},
      {"ci_focus_fail", nullptr, true},
      {"ci_focus_success", nullptr, false},
      {"today_show_cost", 0, false},
      {"power_save", 2, true},
      {"power_save", "yes", false},
      {"today_show_cost", Json::array(), true},
      // Whole numbers: a fraction is cut, anything else (and a number past 64 bits) is the
      // default; the stored value is not held to the row's bounds.
      {"poll_interval", 90.7, 90},
      {"poll_interval", "30", POLL_INTERVAL},
      {"poll_interval", nullptr, POLL_INTERVAL},
      {"poll_interval", 1e300, POLL_INTERVAL},
      {"brightness", 400, 400},
      {"copilot_allowance", true, DEFAULT_INCLUDED_AI_CREDITS},
      // Screens: known ids in the stored order, duplicates kept; a falsy non-list is none, any
      // other non-list the default screens.
      {"enabled_apps", Json::array({"usage", "nope", "usage", 3}), Json::array({"usage", "usage"})},
      {"enabled_apps", nullptr, Json::array()},
      {"enabled_apps", false, Json::array()},
      {"enabled_apps", 0, Json::array()},
      {"enabled_apps", "ci", Json::array({"usage", "today", "github", "ci", "copilot"})},
      // Hosts: the texts of a list; anything else is none.
      {"remote_claude_hosts", Json::array({"a", 1, nullptr, "b"}), Json::array({"a", "b"})},
      {"remote_claude_hosts", "devbox", Json::array()},
      {"remote_claude_hosts", nullptr, Json::array()},
      // Notices: a flag like the others; thresholds keep the whole percents 1..100 of a list
      // (a fraction cut), anything else is the default.
      {"notifications", nullptr, true},
      {"notifications", 0, false},
      {"notice_thresholds", Json::array({50, 0, 101, "90", 99.9, true, -3, 100}),
       Json::array({50, 99, 100})},
      {"notice_thresholds", Json::array(), Json::array()},
      {"notice_thresholds", 80, Json::array({80, 95})},
      {"notice_thresholds", nullptr, Json::array({80, 95})},
  };
  for (const auto& c : cases) {
    Json expected = record_of(Settings{});
    expected[c.key] = c.read;
    EXPECT_EQ(record_of(settings_from_record(Json{{c.key, c.stored}})), expected)
        << c.key << " = " << c.stored.dump();
  }
}

TEST(SettingsTable, ARecordThatIsNoObjectOrLacksKeysReadsAsTheDefaults) {
  for (const Json& record :
       {Json(), Json::array({1}), Json("x"), Json::object(), Json{{"unknown_key", true}}}) {
    EXPECT_EQ(settings_from_record(record), Settings{}) << record.dump();
    EXPECT_EQ(record_of(settings_from_record(record)), record_of(Settings{})) << record.dump();
  }
}

// Every key reads back as written, in both orders, so nothing a save writes is lost on load.
TEST(SettingsTable, RecordsOfBothOrdersReadBackToTheSameSettings) {
  Settings s;
  s.github_token = "ghp_x";
  s.copilot_org = "acme";
  s.copilot_enterprise = "ent";
  s.copilot_allowance = 1200;
  s.brightness = 40;
  s.transport = "usb";
  s.poll_interval = 300;
  s.power_save = true;
  s.enabled_apps = {"ci", "usage"};
  s.ci_focus_success = true;
  s.ci_focus_fail = false;
  s.ci_focus_action = false;
  s.device_name = "Desk";
  s.pending_name = "Lab";
  s.today_show_cost = false;
  s.today_show_cache = false;
  s.remote_claude_hosts = {"devbox"};
  s.notifications = false;
  s.notice_thresholds = {50, 90};
  EXPECT_EQ(settings_from_record(record_of(s)), s);
  EXPECT_EQ(settings_from_record(window_record_of(s)), s);
  EXPECT_EQ(window_record_of(s).size(), SETTINGS_TABLE.size());
}

TEST(SettingsTable, PollWaitIsCutToWholeSecondsWithAFloorOfFive) {
  const std::vector<std::pair<Json, long long>> cases = {{1, 5}, {0, 5},   {-30, 5},   {5, 5},
                                                         {6, 6}, {61, 61}, {90.7, 90}, {600, 600}};
  for (const auto& [setting, seconds] : cases) {
    EXPECT_EQ(poll_wait_seconds(settings_from_record(Json{{"poll_interval", setting}})), seconds)
        << setting;
  }
  EXPECT_EQ(poll_wait_seconds(Settings{}), POLL_INTERVAL);
}

TEST(SettingsTable, BrightnessIsHeldToItsBounds) {
  const std::pair<long long, int> cases[] = {{-5, 10}, {9, 10},    {10, 10},
                                             {55, 55}, {100, 100}, {101, 100}};
  for (const auto& [stored, shown] : cases) {
    Settings s;
    s.brightness = stored;
    EXPECT_EQ(brightness_in_bounds(s), shown) << stored;
  }
}

// The queued rename, else the device name, else the factory name; stripped and cut to the
// characters the device keeps (counted as characters, not bytes).
TEST(SettingsTable, NameForDeviceFollowsTheRenameRule) {
  const std::string long_name = "\xc3\xa9" + std::string(30, 'x');  // é and 30 more
  const struct {
    const char* pending;
    std::string device;
    std::string sent;
  } cases[] = {
      {"", "Desk", "Desk"},      {" Lab ", "Desk", "Lab"},
      {"   ", " Desk ", "Desk"}, {"", "  ", DEVICE_NAME},
      {"", "", DEVICE_NAME},     {"", long_name, "\xc3\xa9" + std::string(23, 'x')},
  };
  for (const auto& c : cases) {
    Settings s;
    s.pending_name = c.pending;
    s.device_name = c.device;
    EXPECT_EQ(name_for_device(s), c.sent) << "'" << c.pending << "' / '" << c.device << "'";
  }
  // Without a rename the scanned-for name is the same rule on the device name alone.
  EXPECT_EQ(device_name_from("  "), DEVICE_NAME);
  EXPECT_EQ(device_name_from(long_name), "\xc3\xa9" + std::string(23, 'x'));
}

}  // namespace
}  // namespace tolvo
