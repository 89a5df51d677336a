// The settings reader on arbitrary file content: it never fails; a device-name operation that
// rewrites the file from what it read writes exactly the table's keys in its order, with values
// of the type the rest of the daemon relies on, and keeps the settings it read; and a save of
// what was read reads back the same (the token in its current form).

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "fuzz_support.h"
#include "platform_base/small_file.h"
#include "settings/config.h"
#include "settings/token_crypt.h"

namespace {

using tolvo::Json;
using tolvo::Settings;
using tolvo::fuzz::check;

bool known_app(const std::string& id) {
  for (const auto& app : tolvo::APP_REGISTRY)
    if (id == app.id) return true;
  return false;
}

void check_screens(const Settings& s) {
  for (const std::string& app : s.enabled_apps)
    check(known_app(app), "enabled_apps holds only screen ids");
}

// The record a device-name operation wrote: every key of the table in its order, each value
// of a type its row takes as it is.
void check_shape(const Json& cfg) {
  const Json defaults = tolvo::record_of(Settings{});
  check(cfg.is_object() && cfg.size() == defaults.size(), "exactly the table's keys");
  auto it = cfg.begin();
  for (auto def = defaults.begin(); def != defaults.end(); ++def, ++it) {
    const std::string& key = def.key();
    check(it.key() == key, "key order of the table at " + key);
    const Json& v = it.value();
    const Json& d = def.value();
    if (key == "enabled_apps") {
      check(v.is_array(), "enabled_apps is a list");
      for (const Json& app : v)
        check(app.is_string() && known_app(app.get<std::string>()),
              "enabled_apps holds only screen ids");
    } else if (key == "remote_claude_hosts") {
      check(v.is_array(), "remote_claude_hosts is a list");
      for (const Json& host : v) check(host.is_string(), "remote_claude_hosts holds texts");
    } else if (key == "github_token") {
      check(v.is_string(), "github_token is a text");
    } else if (d.is_string()) {
      check(v.is_string() || v.is_null(), key + " is a text (or null, read as empty)");
    } else if (d.is_boolean()) {
      check(v.is_boolean() || v.is_number() || v.is_null(), key + " has a truth value");
    } else if (d.is_number()) {
      check(v.is_number() && !v.is_boolean(), key + " is a number");
    }
  }
}

Json file_on_disk() {
  const tolvo::SmallFileRead read = tolvo::read_small_file(tolvo::config_path(), 1 << 20);
  check(read.status == tolvo::SmallFileRead::Status::OK, "the written settings file reads back");
  return Json::parse(read.data);
}

// Whether `again` is `before` but for a token that a save may move into the store.
bool same_but_token(Settings again, const Settings& before) {
  const std::string written = again.github_token;
  check(written == before.github_token || tolvo::token_crypt::is_current_form(written),
        "the token is saved as it was stored or in its current form: " + written);
  again.github_token = before.github_token;
  return again == before;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvo::fuzz::scratch_dir();
  tolvo::fuzz::quiet_stdout();
  tolvo::fuzz::use_memory_credential_store();
  std::filesystem::create_directories(tolvo::config_dir());
  tolvo::fuzz::write_bytes(tolvo::config_path(),
                           std::string_view(reinterpret_cast<const char*>(data), size));

  const Settings cfg = tolvo::load_settings();  // must not throw
  check_screens(cfg);
  Settings stored = tolvo::load_settings_stored();
  check_screens(stored);

  // A device-name reset rewrites the file from the record it read: the table's keys and types,
  // and the settings as they were but for the two names.
  const std::uint64_t writes = tolvo::device_name_writes();
  tolvo::_adopt_device_name("Fuzz desk");
  check(tolvo::device_name_writes() == writes + 1 ||
            (stored.device_name == "Fuzz desk" && stored.pending_name.empty()),
        "the reset writes unless the names are already so");
  if (tolvo::device_name_writes() != writes) check_shape(file_on_disk());
  stored.device_name = "Fuzz desk";
  stored.pending_name = "";
  Settings reset = tolvo::load_settings_stored();
  check(same_but_token(reset, stored), "the reset keeps the other settings");
  stored = reset;

  // What was read survives a save: the file written from it reads back to the same settings,
  // but for a token held in the clear, which the save moves into the (memory) credential store.
  // The token loads back the same either way.
  tolvo::save_settings(stored);
  check(same_but_token(tolvo::load_settings_stored(), stored), "saved settings read back the same");
  Settings expected = cfg;
  expected.device_name = "Fuzz desk";
  expected.pending_name = "";
  check(tolvo::load_settings() == expected, "the saved settings load to the same settings");
  return 0;
}
