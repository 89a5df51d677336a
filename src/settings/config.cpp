#include "settings/config.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "core/excerpt.h"
#include "core/json_input.h"
#include "core/log.h"
#include "core/utf8.h"
#include "platform/credential_store.h"
#include "platform/file_lock.h"
#include "platform_base/small_file.h"
#include "platform_base/file_read.h"
#include "platform_base/paths.h"
#include "platform_base/settings_folder.h"
#include "settings/settings_table.h"
#include "settings/settings_table_detail.h"
#include "settings/token_crypt.h"

namespace fs = std::filesystem;

namespace tolvo {

const std::vector<PollPreset> POLL_INTERVAL_PRESETS = {
    {30, "30 seconds"}, {60, "1 minute"},    {120, "2 minutes"},
    {300, "5 minutes"}, {600, "10 minutes"},
};

namespace {

// Every settings read and write in this process goes through this lock, so a window save and a
// worker rename never interleave. Recursive: the device-name operations read and save under it.
std::recursive_mutex g_settings_mutex;

// One token write at a time, from its credential-store call to the settings write that records
// it: a store call that is slow to land can then never overwrite the entry of a later save.
// Never held by a reader: the store is asked outside the settings lock.
std::mutex g_token_mutex;

// Writes of the device-name operations so far (see device_name_writes).
std::atomic<std::uint64_t> g_device_name_writes{0};

// The settings hold a few short values; a file far larger is not a settings file, and reading it
// whole on every use would cost memory and time without end.
constexpr std::size_t MAX_SETTINGS_FILE_BYTES = 1 << 20;

// Why the settings file was last passed over, so that a file that stays unusable is reported
// once, not on every read. Guarded by g_settings_mutex.
std::string g_refused_reason;

// Other processes (a second daemon) write the same file: each read-merge-write holds the lock
// on this file beside it. Writers keep to their own temporary files in any case; the lock keeps
// one from writing over a change the other made between its read and its write.
constexpr const char* LOCK_SUFFIX = ".tolvo-lock";
constexpr const char* TMP_SUFFIX = ".tolvo-tmp";
// A holder keeps the lock for one read and one write; a holder that stops for longer than
// this (stopped in a debugger, say) is written past rather than waited on without end.
constexpr std::chrono::milliseconds LOCK_WAIT{5000};
// Another program (a text editor) writes the file without our lock: a read-merge-write that
// finds the file changed between its read and its rename reads and merges again, this many
// times at most.
constexpr int MAX_WRITE_TRIES = 5;

// Holds the settings file lock for the outermost of nested read-merge-writes on this thread
// (the device-name operations save through save_config): a second lock by the same thread
// would wait on itself.
class SettingsFileLock {
 public:
  SettingsFileLock() {
    if (depth_++ > 0) return;
    try {
      create_private_folders(config_dir());
    } catch (const std::exception&) {
      // The lock is then unavailable, and the write below reports the folder's trouble.
    }
    lock_ = FileLock::acquire(config_path() + LOCK_SUFFIX, LOCK_WAIT);
    if (lock_.stopped()) {
      // The program is ending: no save without the lock, and none worth waiting for.
      --depth_;
      throw std::runtime_error("Settings not saved — the program is stopping");
    }
    if (!lock_.held()) {
      log("Settings file lock unavailable — saving without it");
      return;
    }
    // Writers killed in the middle of a write leave their temporary file; with the lock held
    // no live writer has one.
    remove_leftover_temporaries(config_path(), TMP_SUFFIX);
  }
  ~SettingsFileLock() {
    if (--depth_ == 0) lock_.release();
  }
  SettingsFileLock(const SettingsFileLock&) = delete;
  SettingsFileLock& operator=(const SettingsFileLock&) = delete;

 private:
  static thread_local int depth_;
  FileLock lock_;
};
thread_local int SettingsFileLock::depth_ = 0;

// The record of SETTINGS_TABLE with every default (Settings{}), in file order: a fresh copy
// that callers may change freely.
Json _fresh_defaults() {
  return record_of(Settings{});
}

void refuse_settings_file(const std::string& reason) {
  if (reason == g_refused_reason) return;
  g_refused_reason = reason;
  log(reason);
}

// With `version`, also the version of the file the record came from.
Json read_settings_record(FileIdentity* version = nullptr) {
  std::lock_guard<std::recursive_mutex> lock(g_settings_mutex);
  Json cfg = _fresh_defaults();
  const std::string path = config_path();
  // Whatever stands at the path is opened without waiting and read only when it is a regular
  // file of settings size; anything else reads as a file that is not there.
  const SmallFileRead file = read_small_file(path, MAX_SETTINGS_FILE_BYTES);
  if (version) *version = file.identity;
  switch (file.status) {
    case SmallFileRead::Status::OK:
      break;
    case SmallFileRead::Status::MISSING:
    case SmallFileRead::Status::UNREADABLE:
      g_refused_reason.clear();
      break;
    case SmallFileRead::Status::NOT_REGULAR:
      refuse_settings_file("Settings file " + excerpt(path, PATH_EXCERPT_CHARS) +
                           " is not a regular file — using defaults");
      return cfg;
    case SmallFileRead::Status::TOO_LARGE:
      refuse_settings_file("Settings file " + excerpt(path, PATH_EXCERPT_CHARS) +
                           " is larger than " + std::to_string(MAX_SETTINGS_FILE_BYTES) +
                           " bytes — using defaults");
      return cfg;
  }
  if (file.status != SmallFileRead::Status::OK) return cfg;
  // Windows editors and PowerShell 5 (`>`, Out-File) save UTF-16 with a byte order mark: such a
  // file is read in its UTF-8 form, which the next save writes back.
  std::string_view text = file.data;
  std::optional<std::string> converted;
  if (has_utf16_bom(text)) {
    converted = utf8_from_utf16(text);
    if (!converted) {
      refuse_settings_file("Settings file " + excerpt(path, PATH_EXCERPT_CHARS) +
                           " is not UTF-8 JSON — using defaults");
      return cfg;
    }
    text = *converted;
  }
  g_refused_reason.clear();
  Json data;
  try {
    data = parse_json(text);
  } catch (...) {
    return cfg;
  }
  if (!data.is_object()) return cfg;
  // Values that fit their key's type are kept as stored (a null too, which the typed settings
  // read as the default); lists keep only the entries their row accepts.
  const Json typed = record_of(settings_from_record(data));
  for (const SettingRow& row : SETTINGS_TABLE) {
    if (std::holds_alternative<std::vector<std::string> Settings::*>(row.member) ||
        std::holds_alternative<std::vector<long long> Settings::*>(row.member)) {
      cfg[row.name] = typed[row.name];
      continue;
    }
    const Json* stored = member(data, row.name);
    if (stored && detail::fits_row(row, *stored)) cfg[row.name] = *stored;
  }
  if (!cfg["github_token"].is_string()) cfg["github_token"] = "";
  return cfg;
}

// The credential store may wait on the user (an unlock prompt) or not answer at all, so it is
// only ever asked outside the settings lock: a read or save elsewhere never waits for it.
Json read_settings_file(bool decode_token) {
  Json cfg = read_settings_record();
  if (decode_token)
    cfg["github_token"] = token_crypt::decrypt(cfg["github_token"].get<std::string>());
  return cfg;
}

// One read-merge-write of the settings file under both locks, with no credential-store call:
// `change` turns the stored record (token in its stored form) into the record to write, or
// returns false to write nothing. When another program changed the file between the read and
// the rename, `change` runs again on what that program wrote. Whether a record was written;
// errors throw.
bool rewrite_settings(const std::function<bool(Json& cfg)>& change) {
  std::lock_guard<std::recursive_mutex> lock(g_settings_mutex);
  SettingsFileLock file_lock;
  create_private_folders(config_dir());
  for (int attempt = 1;; ++attempt) {
    FileIdentity version;
    Json cfg = read_settings_record(&version);
    if (!change(cfg)) return false;
    const std::string text = cfg.dump(2, ' ', true, Json::error_handler_t::replace);
    if (replace_file_if_unchanged(config_path(), text, 0600, TMP_SUFFIX, false, version))
      return true;
    if (attempt == MAX_WRITE_TRIES) {
      throw std::runtime_error("Settings file " + excerpt(config_path(), PATH_EXCERPT_CHARS) +
                               " changed under each of " + std::to_string(MAX_WRITE_TRIES) +
                               " tries — not saved");
    }
  }
}

// The settings record: always exactly the keys of the table, in its order. Never fails: a
// missing, unreadable or malformed file gives the defaults, and a value of the wrong type falls
// back to that key's default (a stored null stays, and reads as the default in the typed
// settings). The token comes back in plain form.
Json load_config() {
  return read_settings_file(true);
}

// Like load_config, but `github_token` keeps the form stored in the file (a marked vault form
// stays marked), so a save of this record leaves the stored token as it was.
Json _load_config_stored() {
  return read_settings_file(false);
}

// Completes a record about to be written from the settings as stored at that moment (token in
// its stored form). It must leave the token as it is.
using SettingsMerge = std::function<void(Json& record, const Json& stored)>;

// Writes the whole settings record, its keys in the record's order (see save_settings).
void save_config(const Json& cfg, const SettingsMerge& merge = {}) {
  Json copy = cfg;
  std::string token;
  if (const Json* t = member(copy, "github_token"); t && t->is_string())
    token = t->get<std::string>();
  std::lock_guard<std::mutex> token_lock(g_token_mutex);
  const std::optional<std::string> form = token_crypt::form_to_save(token, STORE_WRITE_LIMIT);
  // The merge reads what another process may have saved meanwhile, so it runs under the file
  // lock, and again on what another program saved before the rename.
  rewrite_settings([&](Json& stored) {
    Json record = copy;
    if (merge) merge(record, stored);
    // A store that did not answer in time leaves the token as it is stored.
    if (record.is_object()) record["github_token"] = form ? Json(*form) : stored["github_token"];
    stored = std::move(record);
    return true;
  });
}

}  // namespace

std::string config_dir() {
  return settings_folder();
}

std::string config_path() {
  return path_to_utf8(path_from_utf8(config_dir()) / "config.json");
}

Settings load_settings() {
  return settings_from_record(load_config());
}

Settings load_settings_stored() {
  return settings_from_record(_load_config_stored());
}

std::string configured_device_name() {
  return device_name_from(load_settings_stored().device_name);  // the token needs no decoding
}

std::vector<std::string> configured_remote_hosts() {
  return load_settings_stored().remote_claude_hosts;
}

void save_settings(const Settings& settings, const SettingsSettle& settle) {
  save_config(window_record_of(settings), [&](Json& record, const Json& stored) {
    if (!settle) return;
    Settings typed = settings_from_record(record);
    settle(typed, settings_from_record(stored));
    record = window_record_of(typed);
  });
}

namespace {

std::string text_or_empty(const Json& cfg, const char* key) {
  const Json* v = member(cfg, key);
  return (v && v->is_string()) ? v->get<std::string>() : "";
}

// The token's current form for a save the worker makes (a rename commit or reset): these saves,
// too, take a bare, "plain:" or "dpapi:" token out of the clear. Worked out before the settings
// lock is taken, and the store is given no longer than a read, since the worker must go on
// sending records. Skipped while a save that writes the token is under way: that save brings
// the token to its current form itself. The token lock is held until the settings are written,
// so no other token write comes between this read and that write.
class StoredTokenUpdate {
 public:
  explicit StoredTokenUpdate(const Json& stored) {
    if (token_crypt::is_current_form(text_or_empty(stored, "github_token"))) return;
    lock_ = std::unique_lock<std::mutex>(g_token_mutex, std::try_to_lock);
    if (!lock_.owns_lock()) return;
    from_ = text_or_empty(_load_config_stored(), "github_token");  // as it is now
    if (token_crypt::is_current_form(from_)) return;
    to_ = token_crypt::form_to_save(from_, STORE_READ_LIMIT);
  }

  // Puts the current form into `cfg`, unless the token there is no longer the one worked on.
  void apply(Json& cfg) const {
    if (to_ && text_or_empty(cfg, "github_token") == from_) cfg["github_token"] = *to_;
  }

 private:
  std::unique_lock<std::mutex> lock_;
  std::string from_;
  std::optional<std::string> to_;
};

}  // namespace

void _commit_pending_rename(const std::optional<std::string>& delivered_name) {
  // Most calls find nothing pending: those take no lock and write nothing.
  const Json first = _load_config_stored();
  if (strip(text_or_empty(first, "pending_name")).empty()) return;
  const StoredTokenUpdate token(first);
  std::string pending;
  bool renamed = false;
  // Read again under the lock: another process may have saved.
  const bool saved = rewrite_settings([&](Json& cfg) {
    pending = strip(text_or_empty(cfg, "pending_name"));
    if (pending.empty()) return false;
    if (delivered_name && strip(*delivered_name) != device_name_from(pending)) return false;
    renamed = pending != strip(text_or_empty(cfg, "device_name"));
    if (renamed) cfg["device_name"] = pending;
    cfg["pending_name"] = "";
    token.apply(cfg);
    return true;
  });
  if (saved) g_device_name_writes.fetch_add(1);
  // Only a saved rename is one: a failed save leaves it queued for the next delivery.
  if (saved && renamed)
    log("Device renamed to '" + pending + "' — will reconnect under the new name");
}

void _adopt_device_name(const std::string& name) {
  auto unchanged = [&](const Json& cfg) {
    return text_or_empty(cfg, "device_name") == name && text_or_empty(cfg, "pending_name").empty();
  };
  const Json first = _load_config_stored();
  if (unchanged(first)) return;  // no lock and no write for nothing
  const StoredTokenUpdate token(first);
  std::string old;
  // Read again under the lock: another process may have saved.
  const bool saved = rewrite_settings([&](Json& cfg) {
    if (unchanged(cfg)) return false;
    old = text_or_empty(cfg, "device_name");
    cfg["device_name"] = name;
    cfg["pending_name"] = "";
    token.apply(cfg);
    return true;
  });
  if (saved) {
    g_device_name_writes.fetch_add(1);
    log("Saved device name reset to '" + name + "' (was '" + old + "')");
  }
}

std::uint64_t device_name_writes() {
  return g_device_name_writes.load();
}

}  // namespace tolvo
