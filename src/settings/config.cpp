#include "settings/config.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/log.h"
#include "core/numbers.h"
#include "platform/paths.h"
#include "settings/token_crypt.h"

namespace fs = std::filesystem;

namespace tolvo {

const std::vector<PollPreset> POLL_INTERVAL_PRESETS = {
    {30, "30 seconds"}, {60, "1 minute"},    {120, "2 minutes"},
    {300, "5 minutes"}, {600, "10 minutes"},
};

namespace {

Json make_defaults() {
  Json d = Json::object();
  d["github_token"] = "";
  d["copilot_org"] = "";
  d["copilot_enterprise"] = "";
  d["copilot_allowance"] = DEFAULT_INCLUDED_AI_CREDITS;
  d["brightness"] = 100;
  d["transport"] = "ble";
  d["poll_interval"] = POLL_INTERVAL;
  d["power_save"] = false;
  d["enabled_apps"] = Json::array({"usage", "today", "github", "ci", "copilot"});
  d["ci_focus_success"] = false;
  d["ci_focus_fail"] = true;
  d["ci_focus_action"] = true;
  d["device_name"] = DEVICE_NAME;
  d["pending_name"] = "";
  d["today_show_cost"] = true;
  d["today_show_cache"] = true;
  d["remote_claude_hosts"] = Json::array();
  return d;
}

// Every settings read and write in this process goes through this lock, so a window save and a
// worker rename never interleave. Recursive: the device-name operations read and save under it.
std::recursive_mutex g_settings_mutex;

bool is_app_id(const Json& v) {
  if (!v.is_string()) return false;
  for (const auto& app : APP_REGISTRY) {
    if (v.get_ref<const std::string&>() == app.id) return true;
  }
  return false;
}

// Whether a number can serve as a 64-bit whole number once its fraction is cut. Far outside
// that range it cannot, and every poll that reads it would fail on it.
bool fits_whole_number(const Json& v) {
  if (v.is_number_unsigned()) return fits_int64(v.get<unsigned long long>());
  if (v.is_number_integer()) return true;
  return fits_int64(v.get<double>());
}

// Whether a stored value fits the type of its key. Values that do not fit take the default:
// the rest of the daemon may then rely on each key's type.
bool fits_type(const Json& def, const Json& value) {
  if (def.is_string()) return value.is_string() || value.is_null();
  if (def.is_boolean()) return value.is_boolean() || value.is_number() || value.is_null();
  if (def.is_number()) return value.is_number() && fits_whole_number(value);
  if (def.is_array()) return true;  // lists are filtered entry by entry below
  return false;
}

Json read_settings_file(bool decode_token) {
  std::lock_guard<std::recursive_mutex> lock(g_settings_mutex);
  Json cfg = _fresh_defaults();
  const std::string path = config_path();
  std::error_code ec;
  if (!fs::exists(path, ec)) return cfg;
  Json data;
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return cfg;
    std::stringstream ss;
    ss << in.rdbuf();
    data = Json::parse(ss.str());
  } catch (...) {
    return cfg;
  }
  if (!data.is_object()) return cfg;
  for (auto& [key, def] : DEFAULTS.items()) {
    auto it = data.find(key);
    if (it == data.end()) continue;
    if (fits_type(def, *it)) cfg[key] = *it;
  }
  // enabled_apps: only known screen ids, in the stored order, duplicates kept.
  if (data.contains("enabled_apps")) {
    const Json& stored = data["enabled_apps"];
    Json apps = Json::array();
    if (stored.is_array()) {
      for (const auto& v : stored)
        if (is_app_id(v)) apps.push_back(v);
    } else if (truthy(stored)) {
      apps = DEFAULTS["enabled_apps"];  // a truthy non-list is not a list of screens
    }
    cfg["enabled_apps"] = apps;
  }
  // remote_claude_hosts: a list of texts.
  {
    Json hosts = Json::array();
    if (cfg["remote_claude_hosts"].is_array()) {
      for (const auto& v : cfg["remote_claude_hosts"])
        if (v.is_string()) hosts.push_back(v);
    }
    cfg["remote_claude_hosts"] = hosts;
  }
  std::string stored_token =
      cfg["github_token"].is_string() ? cfg["github_token"].get<std::string>() : "";
  cfg["github_token"] = decode_token ? token_crypt::decrypt(stored_token) : stored_token;
  return cfg;
}

}  // namespace

const Json DEFAULTS = make_defaults();

Json _fresh_defaults() {
  return make_defaults();
}

std::string config_dir() {
#ifdef _WIN32
  const char* appdata = std::getenv("APPDATA");
  fs::path base =
      (appdata && *appdata) ? fs::path(appdata) : fs::path(home_dir()) / "AppData" / "Roaming";
  return (base / APP_NAME).string();
#elif defined(__APPLE__)
  return (fs::path(home_dir()) / "Library" / "Application Support" / APP_NAME).string();
#else
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  fs::path base = (xdg && *xdg && fs::path(xdg).is_absolute()) ? fs::path(xdg)
                                                               : fs::path(home_dir()) / ".config";
  return (base / "tolvo").string();
#endif
}

std::string config_path() {
  return (fs::path(config_dir()) / "config.json").string();
}

Json load_config() {
  return read_settings_file(true);
}

Json _load_config_stored() {
  return read_settings_file(false);
}

void save_config(const Json& cfg) {
  std::lock_guard<std::recursive_mutex> lock(g_settings_mutex);
  fs::create_directories(config_dir());
  Json copy = cfg;
  std::string token;
  if (const Json* t = member(copy, "github_token"); t && t->is_string())
    token = t->get<std::string>();
  if (!token_crypt::has_marker(token)) token = token_crypt::encrypt(token);
  if (copy.is_object()) copy["github_token"] = token;
  std::string text = copy.dump(2, ' ', true, Json::error_handler_t::replace);
  write_file_atomically(config_path(), text, 0600, ".tolvo-tmp");
}

std::string configured_device_name() {
  Json cfg = _load_config_stored();  // the name only: the token needs no decoding
  std::string name = strip(str_or(cfg, "device_name", DEVICE_NAME));
  return name.empty() ? DEVICE_NAME : name;
}

namespace {
std::string text_or_empty(const Json& cfg, const char* key) {
  const Json* v = member(cfg, key);
  return (v && v->is_string()) ? v->get<std::string>() : "";
}
}  // namespace

void _commit_pending_rename(const std::optional<std::string>& delivered_name) {
  std::lock_guard<std::recursive_mutex> lock(g_settings_mutex);
  Json cfg = _load_config_stored();
  std::string pending = strip(text_or_empty(cfg, "pending_name"));
  if (pending.empty()) return;
  if (delivered_name && strip(*delivered_name) != pending) return;
  const bool renamed = pending != strip(text_or_empty(cfg, "device_name"));
  if (renamed) cfg["device_name"] = pending;
  cfg["pending_name"] = "";
  save_config(cfg);
  // Only a saved rename is one: a failed save leaves it queued for the next delivery.
  if (renamed) log("Device renamed to '" + pending + "' — will reconnect under the new name");
}

void _adopt_device_name(const std::string& name) {
  std::lock_guard<std::recursive_mutex> lock(g_settings_mutex);
  Json cfg = _load_config_stored();
  std::string old = text_or_empty(cfg, "device_name");
  if (old == name && text_or_empty(cfg, "pending_name").empty()) return;
  cfg["device_name"] = name;
  cfg["pending_name"] = "";
  save_config(cfg);
  log("Saved device name reset to '" + name + "' (was '" + old + "')");
}

}  // namespace tolvo
