#pragma once

// The settings as the rest of the daemon sees them: one typed value per key of the settings
// file, and one table row per key that says how the file's value becomes that typed value.
// Adding a setting means a member here, its row in SETTINGS_TABLE below, a widget in the window
// and the code that uses it; the loader, the defaults, the file writer and the window's save
// order follow from the table.

#include <array>
#include <climits>
#include <cstddef>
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
enum class ListEntries { TEXTS, APP_IDS };

// The range a whole number is used in. The stored value keeps what the file says; readers that
// need it in range take it through the functions below.
struct Bounds {
  long long lo = LLONG_MIN;
  long long hi = LLONG_MAX;
};

inline constexpr Bounds BRIGHTNESS_BOUNDS{10, 100};  // percent the device's backlight takes
inline constexpr Bounds POLL_INTERVAL_BOUNDS{SHORTEST_INTERVAL, LLONG_MAX};
inline constexpr Bounds ALLOWANCE_BOUNDS{0, 10'000'000};  // what the window's pool field offers

// One key of the settings file. A number may be fractional in the file (cut toward zero) but
// must fit 64 bits; a flag may be stored as a number (0 is false). `max_chars` is the longest
// text the device takes (0: no limit).
struct SettingRow {
  const char* name;
  std::variant<std::string Settings::*, bool Settings::*, long long Settings::*,
               std::vector<std::string> Settings::*>
      member;
  Mismatch mismatch = Mismatch::DEFAULT;
  Bounds bounds = {};
  std::size_t max_chars = 0;
  ListEntries entries = ListEntries::TEXTS;
};

inline constexpr std::array SETTINGS_TABLE = {
    SettingRow{"github_token", &Settings::github_token},
    SettingRow{"copilot_org", &Settings::copilot_org},
    SettingRow{"copilot_enterprise", &Settings::copilot_enterprise},
    SettingRow{"copilot_allowance", &Settings::copilot_allowance, Mismatch::DEFAULT,
               ALLOWANCE_BOUNDS},
    SettingRow{"brightness", &Settings::brightness, Mismatch::DEFAULT, BRIGHTNESS_BOUNDS},
    SettingRow{"transport", &Settings::transport},
    SettingRow{"poll_interval", &Settings::poll_interval, Mismatch::DEFAULT, POLL_INTERVAL_BOUNDS},
    SettingRow{"power_save", &Settings::power_save},
    SettingRow{"enabled_apps",
               &Settings::enabled_apps,
               Mismatch::EMPTY_WHEN_FALSY,
               {},
               0,
               ListEntries::APP_IDS},
    SettingRow{"ci_focus_success", &Settings::ci_focus_success},
    SettingRow{"ci_focus_fail", &Settings::ci_focus_fail},
    SettingRow{"ci_focus_action", &Settings::ci_focus_action},
    SettingRow{"device_name", &Settings::device_name, Mismatch::DEFAULT, {}, DEVICE_NAME_CHARS},
    SettingRow{"pending_name", &Settings::pending_name, Mismatch::DEFAULT, {}, DEVICE_NAME_CHARS},
    SettingRow{"today_show_cost", &Settings::today_show_cost},
    SettingRow{"today_show_cache", &Settings::today_show_cache},
    SettingRow{"remote_claude_hosts", &Settings::remote_claude_hosts, Mismatch::EMPTY},
};

// Whether `value`, stored under the key of `row`, is taken as it is by the loader's record
// (load_config). A null is kept there for text and flags, and turns into the default only in
// the typed value.
bool fits_row(const SettingRow& row, const Json& value);

// The typed settings of a settings record (what load_config returns, or a record of the same
// keys written by hand): each key by its row, a missing key by its default.
Settings settings_from_record(const Json& record);

// The record the file holds for `s`: every key of the table, in table order.
Json record_of(const Settings& s);

// The record the settings window writes: the same keys, in the order the window has always
// written them.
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
