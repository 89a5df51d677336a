#pragma once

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

// Writes the whole settings record (errors reach the caller). The token is encoded by the
// vault unless it already carries a marker; the caller's record keeps its clear token.
void save_config(const Json& cfg);

// Device-name operations.
std::string configured_device_name();
// Called after every delivered record. With `delivered_name` (the `nm` the record carried),
// only that name is committed: a rename queued after the record was built waits for its own.
// A failed save throws and leaves the rename queued.
void _commit_pending_rename(const std::optional<std::string>& delivered_name = std::nullopt);
void _adopt_device_name(const std::string& name);

}  // namespace tolvo
