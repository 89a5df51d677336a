// The settings loader on arbitrary file content: it never fails, always gives exactly the keys
// of DEFAULTS in their order with values of the type the rest of the daemon relies on, and a
// save of what it read reads back the same (the token in its current form).

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "fuzz_support.h"
#include "settings/config.h"
#include "settings/token_crypt.h"

namespace {

using tolvo::Json;
using tolvo::fuzz::check;

bool known_app(const Json& v) {
  if (!v.is_string()) return false;
  for (const auto& app : tolvo::APP_REGISTRY)
    if (v.get_ref<const std::string&>() == app.id) return true;
  return false;
}

void check_shape(const Json& cfg) {
  check(cfg.is_object() && cfg.size() == tolvo::DEFAULTS.size(), "exactly the DEFAULTS keys");
  auto it = cfg.begin();
  for (auto def = tolvo::DEFAULTS.begin(); def != tolvo::DEFAULTS.end(); ++def, ++it) {
    const std::string& key = def.key();
    check(it.key() == key, "key order of DEFAULTS at " + key);
    const Json& v = it.value();
    const Json& d = def.value();
    if (key == "enabled_apps") {
      check(v.is_array(), "enabled_apps is a list");
      for (const Json& app : v) check(known_app(app), "enabled_apps holds only screen ids");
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvo::fuzz::scratch_dir();
  tolvo::fuzz::quiet_stdout();
  tolvo::fuzz::use_memory_credential_store();
  std::filesystem::create_directories(tolvo::config_dir());
  tolvo::fuzz::write_bytes(tolvo::config_path(),
                           std::string_view(reinterpret_cast<const char*>(data), size));

  const Json cfg = tolvo::load_config();  // must not throw
  check_shape(cfg);
  Json stored = tolvo::_load_config_stored();
  check_shape(stored);

  // What was read survives a save: the file written from it reads back to the same record, but
  // for a token held in the clear, which the save moves into the (memory) credential store.
  // The token loads back the same either way.
  tolvo::save_config(stored);
  Json again = tolvo::_load_config_stored();
  const std::string written = again["github_token"].get<std::string>();
  check(written == stored["github_token"] || tolvo::token_crypt::is_current_form(written),
        "the token is saved as it was stored or in its current form: " + written);
  again["github_token"] = stored["github_token"];
  check(again == stored,
        "a saved record reads back the same: " + again.dump() + " vs " + stored.dump());
  check(tolvo::load_config() == cfg, "the saved record loads to the same settings");
  return 0;
}
