/*
 * Turns the settings file's JSON record into typed settings and back, driven by the rows of
 * SETTINGS_TABLE. Reading starts from the defaults and lets each row's overload of `take` replace
 * a value that fits; writing copies the members out in table order or in window order. Whole
 * numbers stay as the file gave them, and the helpers at the end bring the poll interval,
 * brightness and device name into range when they are used.
 */
#include "settings/settings_table.h"

#include <algorithm>

#include "core/numbers.h"
#include "core/utf8.h"
#include "settings/settings_table_detail.h"

namespace tolvo {
namespace {

// The window's order holds every key once: the places are 0 to one less than the number of keys.
constexpr bool window_places_are_an_order() {
  std::array<bool, SETTINGS_TABLE.size()> taken{};
  for (const SettingRow& row : SETTINGS_TABLE) {
    if (row.window_place >= taken.size() || taken[row.window_place]) return false;
    taken[row.window_place] = true;
  }
  return true;
}
static_assert(window_places_are_an_order(),
              "each key needs a place of its own in the window's order");

// The type test comes first because `get_ref` throws on a value that is not a string.
bool is_app_id(const Json& v) {
  if (!v.is_string()) return false;
  return std::any_of(APP_REGISTRY.begin(), APP_REGISTRY.end(),
                     [&](const AppInfo& app) { return v.get_ref<const std::string&>() == app.id; });
}

// Whether a number can serve as a 64-bit whole number once its fraction is cut. Far outside
// that range it cannot, and every poll that reads it would fail on it.
bool fits_whole_number(const Json& v) {
  // Unsigned values are tested first: `is_number_integer` is true for them as well, so one above
  // the signed 64-bit maximum would otherwise pass.
  if (v.is_number_unsigned()) return fits_int64(v.get<unsigned long long>());
  if (v.is_number_integer()) return true;
  return fits_int64(v.get<double>());
}

std::vector<std::string> list_entries(const SettingRow& row, const Json& list) {
  std::vector<std::string> out;
  for (const Json& v : list) {
    const bool keep = row.entries == ListEntries::APP_IDS ? is_app_id(v) : v.is_string();
    if (keep) out.push_back(v.get<std::string>());
  }
  return out;
}

// The typed value of one stored value; `value` left as it is (the default) when it does not fit.
void take(const SettingRow&, const Json& stored, std::string& value) {
  if (stored.is_string()) value = stored.get<std::string>();
}
void take(const SettingRow&, const Json& stored, bool& value) {
  // Text is refused rather than tested for truth, so a stored "false" leaves the default instead
  // of switching the flag on.
  if (stored.is_boolean() || stored.is_number()) value = truthy(stored);
}
void take(const SettingRow&, const Json& stored, long long& value) {
  if (stored.is_number() && fits_whole_number(stored)) value = to_int(stored);
}
void take(const SettingRow& row, const Json& stored, std::vector<long long>& value) {
  if (!stored.is_array()) return;
  // Clearing drops the default entries, so the file's list replaces them. With bounds 1 to 100,
  // [80, 0.5, 100.9, 150] gives 80 and 100: the bounds are checked after the fraction is cut.
  value.clear();
  for (const Json& v : stored) {
    if (!v.is_number() || !fits_whole_number(v)) continue;
    const long long n = to_int(v);
    if (n >= row.bounds.lo && n <= row.bounds.hi) value.push_back(n);
  }
}
void take(const SettingRow& row, const Json& stored, std::vector<std::string>& value) {
  if (stored.is_array()) {
    // An empty stored list therefore stays empty and does not bring back the default entries.
    value = list_entries(row, stored);
  } else if (row.mismatch == Mismatch::EMPTY ||
             (row.mismatch == Mismatch::EMPTY_WHEN_FALSY && !truthy(stored))) {
    value.clear();
  }
}

// Whether a stored value fits the type of a member like `typed`; lists are filtered entry by
// entry instead.
bool fits(const std::string&, const Json& v) {
  return v.is_string() || v.is_null();
}
bool fits(bool, const Json& v) {
  return v.is_boolean() || v.is_number() || v.is_null();
}
// Unlike text and flags, a null does not fit here.
bool fits(long long, const Json& v) {
  return v.is_number() && fits_whole_number(v);
}
bool fits(const std::vector<std::string>&, const Json&) {
  return true;
}
bool fits(const std::vector<long long>&, const Json&) {
  return true;
}

}  // namespace

bool Settings::app_enabled(const std::string& id) const {
  return std::find(enabled_apps.begin(), enabled_apps.end(), id) != enabled_apps.end();
}

namespace detail {

bool fits_row(const SettingRow& row, const Json& value) {
  // The instance only supplies a member of the right type, which picks the overload of `fits`; its
  // values are not looked at.
  static const Settings defaults;
  return std::visit([&](auto m) { return fits(defaults.*m, value); }, row.member);
}

}  // namespace detail

Settings settings_from_record(const Json& record) {
  Settings s;
  if (!record.is_object()) return s;
  for (const SettingRow& row : SETTINGS_TABLE) {
    const Json* stored = member(record, row.name);
    if (!stored) continue;
    std::visit([&](auto m) { take(row, *stored, s.*m); }, row.member);
  }
  return s;
}

Json record_of(const Settings& s) {
  Json out = Json::object();
  for (const SettingRow& row : SETTINGS_TABLE)
    std::visit([&](auto m) { out[row.name] = s.*m; }, row.member);
  return out;
}

Json window_record_of(const Settings& s) {
  std::array<const SettingRow*, SETTINGS_TABLE.size()> by_place{};
  // Inverts the table: slot n gets the row whose place is n. The static_assert above guarantees
  // that no slot stays null for the loop below.
  for (const SettingRow& row : SETTINGS_TABLE) by_place[row.window_place] = &row;
  Json out = Json::object();
  for (const SettingRow* row : by_place)
    std::visit([&](auto m) { out[row->name] = s.*m; }, row->member);
  return out;
}

long long poll_wait_seconds(const Settings& s) {
  const Bounds bounds = row_of(&Settings::poll_interval).bounds;
  return std::clamp(s.poll_interval, bounds.lo, bounds.hi);
}

int brightness_in_bounds(const Settings& s) {
  const Bounds bounds = row_of(&Settings::brightness).bounds;
  // The clamp runs in 64 bits before the cast: 4294967346 becomes 100, where narrowing first would
  // turn it into 50.
  return static_cast<int>(std::clamp(s.brightness, bounds.lo, bounds.hi));
}

std::string device_name_from(const std::string& name) {
  // Stripping before the cut keeps leading blanks from using up the character limit.
  const std::string stripped = strip(name);
  if (stripped.empty()) return DEVICE_NAME;
  return std::string(first_code_points(stripped, row_of(&Settings::device_name).max_chars));
}

std::string name_for_device(const Settings& s) {
  // A queued name of blanks alone counts as no rename, so the saved device name is used.
  return device_name_from(strip(s.pending_name).empty() ? s.device_name : s.pending_name);
}

}  // namespace tolvo
