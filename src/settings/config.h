#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "settings/settings_table.h"

namespace tolvo {

struct PollPreset {
  int seconds;
  const char* label;
};
extern const std::vector<PollPreset> POLL_INTERVAL_PRESETS;

std::string config_dir();
std::string config_path();

// The current settings, typed by SETTINGS_TABLE. Never fails: a missing, unreadable or malformed
// file gives the defaults (Settings{}), and a value of the wrong type, or null, reads as that
// key's default. The token comes back in plain form.
Settings load_settings();
// The same with `github_token` in the form stored in the file (no credential-store call), so a
// save of these settings leaves the stored token as it was.
Settings load_settings_stored();

// Settles a record about to be written against the settings stored at that moment; it may
// change any value but the token.
using SettingsSettle = std::function<void(Settings& record, const Settings& stored)>;

// Writes the whole settings file (errors reach the caller), its keys in the settings window's
// order (window_record_of). The token is written in its current form (token_crypt::form_to_save):
// a clear token is encoded by the vault, and a marked one is taken as a stored form, which a
// "plain:" or "dpapi:" form leaves for the store; a store that does not answer in time leaves
// the token as it is stored. The caller's settings keep their clear token. The vault is asked
// before the settings lock is taken, so a store waiting on an unlock prompt holds up no other
// settings read or write; `settle` then runs under the lock, so what it takes from the stored
// settings cannot change before the file is written.
void save_settings(const Settings& settings, const SettingsSettle& settle = {});

// Device-name operations. The two that save run on the worker: a token stored in a marker form
// they keep, and one stored in the clear (bare, "plain:", "dpapi:") they move into the credential
// store as any save does, giving the store no longer than a read and never while the settings
// lock is held; a store without an answer leaves the token as it is stored.
std::string configured_device_name();

// The `remote_claude_hosts` of the settings file (the token vault is not touched).
std::vector<std::string> configured_remote_hosts();

// The two that save: the worker hands them to the links, as their delivery and default-name
// callbacks, and nothing else in the program calls them. The first is called after every
// delivered record. With `delivered_name` (the `nm` the record carried), only that name is
// committed: a rename queued after the record was built waits for its own. A failed save throws
// and leaves the rename queued.
void _commit_pending_rename(const std::optional<std::string>& delivered_name = std::nullopt);
void _adopt_device_name(const std::string& name);

// How many times the two device-name operations above have written the settings in this
// process: the window compares it to refresh a name field the user has not edited.
std::uint64_t device_name_writes();

}  // namespace tolvo
