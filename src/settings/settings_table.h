#pragma once

// The settings as the rest of the daemon sees them: one typed value per key of the settings
// file, and one table row per key that says how the file's value becomes that typed value.
// Adding a setting means a member here, its row in SETTINGS_TABLE below (with its place in the
// window's save order), a widget in the window and the code that uses it; the loader, the
// defaults, the file writer and the window's save order follow from the table.

#include <array>
#include <climits>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/app.h"
#include "core/json.h"

namespace tolvo {

// Every value a key holds, its default as initialiser. Members in the order of the file.
struct Settings {
  std::string github_token;  // plain or stored form, as the reader asked for
  std::string copilot_org;
  std::string copilot_enterprise;
  long long copilot_allowance = DEFAULT_INCLUDED_AI_CREDITS;
  long long brightness = 100;
  std::string transport = "ble";
  long long poll_interval = POLL_INTERVAL;
  bool power_save = false;
  std::vector<std::string> enabled_apps = {"usage", "today", "github", "ci", "copilot"};
  bool ci_focus_success = false;
  bool ci_focus_fail = true;
  bool ci_focus_action = true;
  std::string device_name = DEVICE_NAME;
  std::string pending_name;
  bool today_show_cost = true;
  bool today_show_cache = true;
  std::vector<std::string> remote_claude_hosts;
  bool notifications = true;                            // desktop notices
  std::vector<long long> notice_thresholds = {80, 95};  // whole percent of a rate limit

  bool operator==(const Settings&) const = default;

  // Whether `enabled_apps` holds the screen `id`.
  bool app_enabled(const std::string& id) const;
};

// What a stored value that does not fit its key's type turns into.
enum class Mismatch {
  DEFAULT,           // the key's default (a stored null included)
  EMPTY,             // an empty list
  EMPTY_WHEN_FALSY,  // an empty list for null, false, 0 and ""; the default for other non-lists
};

// Which entries of a stored list are kept (in their order, duplicates too); the others drop.
// A list of whole numbers keeps the numbers whose cut value is within the row's bounds.
enum class ListEntries { TEXTS, APP_IDS };

// The range a whole number is used in. The stored value keeps what the file says; readers that
// need it in range take the bounds from its row (row_of).
struct Bounds {
  long long lo = LLONG_MIN;
  long long hi = LLONG_MAX;
};

// One key of the settings file. A number may be fractional in the file (cut toward zero) but
// must fit 64 bits; a flag may be stored as a number (0 is false). `max_chars` is the longest
// text the device takes (0: no limit). `window_place` is the key's place, from 0, in the order
// the settings window has always written the file (window_record_of).
struct SettingRow {
  const char* name;
  std::variant<std::string Settings::*, bool Settings::*, long long Settings::*,
               std::vector<std::string> Settings::*, std::vector<long long> Settings::*>
      member;
  Mismatch mismatch = Mismatch::DEFAULT;
  Bounds bounds = {};
  std::size_t max_chars = 0;
  ListEntries entries = ListEntries::TEXTS;
  std::size_t window_place = 0;
};

inline constexpr std::array SETTINGS_TABLE = {
    SettingRow{.name = "github_token", .member = &Settings::github_token, .window_place = 0},
    SettingRow{.name = "copilot_org", .member = &Settings::copilot_org, .window_place = 1},
    SettingRow{
        .name = "copilot_enterprise", .member = &Settings::copilot_enterprise, .window_place = 2},
    // The pool field of the window offers no more.
    SettingRow{.name = "copilot_allowance",
               .member = &Settings::copilot_allowance,
               .bounds = {0, 10'000'000},
               .window_place = 3},
    // Percent of the device's backlight.
    SettingRow{.name = "brightness",
               .member = &Settings::brightness,
               .bounds = {10, 100},
               .window_place = 4},
    SettingRow{.name = "transport", .member = &Settings::transport, .window_place = 5},
    // The links never wait less between two records.
    SettingRow{.name = "poll_interval",
               .member = &Settings::poll_interval,
               .bounds = {SHORTEST_INTERVAL, LLONG_MAX},
               .window_place = 6},
    SettingRow{.name = "power_save", .member = &Settings::power_save, .window_place = 7},
    SettingRow{.name = "enabled_apps",
               .member = &Settings::enabled_apps,
               .mismatch = Mismatch::EMPTY_WHEN_FALSY,
               .entries = ListEntries::APP_IDS,
               .window_place = 8},
    // The window writes the three auto-focus flags last, in the order of its check boxes.
    SettingRow{
        .name = "ci_focus_success", .member = &Settings::ci_focus_success, .window_place = 16},
    SettingRow{.name = "ci_focus_fail", .member = &Settings::ci_focus_fail, .window_place = 14},
    SettingRow{.name = "ci_focus_action", .member = &Settings::ci_focus_action, .window_place = 15},
    SettingRow{.name = "device_name",
               .member = &Settings::device_name,
               .max_chars = DEVICE_NAME_CHARS,
               .window_place = 9},
    SettingRow{.name = "pending_name",
               .member = &Settings::pending_name,
               .max_chars = DEVICE_NAME_CHARS,
               .window_place = 10},
    SettingRow{.name = "today_show_cost", .member = &Settings::today_show_cost, .window_place = 11},
    SettingRow{
        .name = "today_show_cache", .member = &Settings::today_show_cache, .window_place = 12},
    SettingRow{.name = "remote_claude_hosts",
               .member = &Settings::remote_claude_hosts,
               .mismatch = Mismatch::EMPTY,
               .window_place = 13},
    SettingRow{.name = "notifications", .member = &Settings::notifications, .window_place = 17},
    // Percent of a rate-limit window at which a desktop notice is given.
    SettingRow{.name = "notice_thresholds",
               .member = &Settings::notice_thresholds,
               .bounds = {1, 100},
               .window_place = 18},
};

// The row of a member of Settings. A member without a row is a mistake in the table.
template <typename T>
constexpr const SettingRow& row_of(T Settings::*member) {
  for (const SettingRow& row : SETTINGS_TABLE) {
    if (const auto* m = std::get_if<T Settings::*>(&row.member); m && *m == member) return row;
  }
  throw std::logic_error("a member of Settings without a row in SETTINGS_TABLE");
}

// The typed settings of a settings record (the settings file's object, or a record of the same
// keys written by hand): each key by its row, a missing key by its default.
Settings settings_from_record(const Json& record);

// The record the file holds for `s`: every key of the table, in table order.
Json record_of(const Settings& s);

// The record the settings window writes: the same keys, in the order of their rows'
// `window_place`.
Json window_record_of(const Settings& s);

// Seconds the links wait between two records: the setting, never below the shortest interval.
long long poll_wait_seconds(const Settings& s);

// The brightness the device is sent and the window shows: the setting within its bounds.
int brightness_in_bounds(const Settings& s);

// A device name as the device takes it: stripped, the factory name when nothing is left, cut
// to the characters the device keeps.
std::string device_name_from(const std::string& name);

// The name a record asks the device to advertise and the window's name field shows: the queued
// rename, else the device name, else the factory name.
std::string name_for_device(const Settings& s);

}  // namespace tolvo
