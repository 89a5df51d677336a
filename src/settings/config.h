#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/app.h"
#include "core/json.h"

namespace tolvo {

struct PollPreset {
  int seconds;
  const char* label;
};
extern const std::vector<PollPreset> POLL_INTERVAL_PRESETS;

// The 17 settings keys with their defaults, in file order.
extern const Json DEFAULTS;

// A fresh copy of DEFAULTS that callers may change freely.
Json _fresh_defaults();

std::string config_dir();
std::string config_path();

// The current settings: always exactly the keys of DEFAULTS, in that order. Never fails:
// a missing, unreadable or malformed file gives the defaults, and a value of the wrong type
// falls back to that key's default. The token comes back in plain form.
Json load_config();

// Like load_config, but `github_token` keeps the form stored in the file (a marked vault form
// stays marked), so a save of this record leaves the stored token as it was.
Json _load_config_stored();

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

// Device-name operations. The two that save run on the worker: a token stored in a marker form
// they keep, and one stored in the clear (bare, "plain:", "dpapi:") they move into the credential
// store as any save does, giving the store no longer than a read and never while the settings
// lock is held; a store without an answer leaves the token as it is stored.
std::string configured_device_name();

// The `remote_claude_hosts` of a settings record: its texts, in order.
std::vector<std::string> remote_hosts_of(const Json& cfg);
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
