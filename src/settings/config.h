#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/json.h"
#include "settings/settings_table.h"

namespace tolvo {

struct PollPreset {
  int seconds;
  const char* label;
};
extern const std::vector<PollPreset> POLL_INTERVAL_PRESETS;

// The record of SETTINGS_TABLE with every default (Settings{}), in file order.
extern const Json DEFAULTS;

// A fresh copy of DEFAULTS that callers may change freely.
Json _fresh_defaults();

std::string config_dir();
std::string config_path();

// The settings record: always exactly the keys of DEFAULTS, in that order. Never fails: a
// missing, unreadable or malformed file gives the defaults, and a value of the wrong type falls
// back to that key's default (a stored null stays, and reads as the default in load_settings).
// The token comes back in plain form. Readers outside this folder use load_settings.
Json load_config();

// Like load_config, but `github_token` keeps the form stored in the file (a marked vault form
// stays marked), so a save of this record leaves the stored token as it was.
Json _load_config_stored();

// The current settings, typed by SETTINGS_TABLE: what every reader outside this folder uses. A
// value of the wrong type, or null, reads as that key's default.
Settings load_settings();
// The same with `github_token` in its stored form (no credential-store call).
Settings load_settings_stored();

// Completes a record about to be written from the settings as stored at that moment (token in
// its stored form). It must leave the token as it is.
using SettingsMerge = std::function<void(Json& record, const Json& stored)>;

// Writes the whole settings record (errors reach the caller). The token is written in its
// current form (token_crypt::form_to_save): a clear token is encoded by the vault, and a marked
// one is taken as a stored form, which a "plain:" or "dpapi:" form leaves for the store; a store
// that does not answer in time leaves the token as it is stored. The caller's record keeps its
// clear token. The vault is asked before the settings lock is taken, so a store waiting on an
// unlock prompt holds up no other settings read or write; `merge` then runs under the lock, so
// what it takes from the stored settings cannot change before the record is written.
void save_config(const Json& cfg, const SettingsMerge& merge = {});

// Settles a record about to be written against the settings stored at that moment (see
// SettingsMerge); it may change any value but the token.
using SettingsSettle = std::function<void(Settings& record, const Settings& stored)>;

// save_config for typed settings, written in the settings window's key order.
void save_settings(const Settings& settings, const SettingsSettle& settle = {});

// Device-name operations. The two that save run on the worker: a token stored in a marker form
// they keep, and one stored in the clear (bare, "plain:", "dpapi:") they move into the credential
// store as any save does, giving the store no longer than a read and never while the settings
// lock is held; a store without an answer leaves the token as it is stored.
std::string configured_device_name();

// The `remote_claude_hosts` of the settings file (the token vault is not touched).
std::vector<std::string> configured_remote_hosts();
// Called after every delivered record. With `delivered_name` (the `nm` the record carried),
// only that name is committed: a rename queued after the record was built waits for its own.
// A failed save throws and leaves the rename queued.
void _commit_pending_rename(const std::optional<std::string>& delivered_name = std::nullopt);
void _adopt_device_name(const std::string& name);

// How many times the two device-name operations above have written the settings in this
// process: the window compares it to refresh a name field the user has not edited.
std::uint64_t device_name_writes();

}  // namespace tolvo
