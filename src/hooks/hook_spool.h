#pragma once

// The channel from `tolvo-hook` to the running daemon: a folder of the user's own (owner-only),
// one small file per event. The hook program drops a file and is gone, whether or not a daemon
// runs, so it can never be kept waiting; the daemon takes the files at each tick of its wait
// between records, which it makes anyway.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hook_event.h"

namespace tolvo {

// The largest hook JSON taken: Claude Code's objects are a few hundred bytes (a prompt can make
// one longer; the desk needs nothing from it).
inline constexpr std::size_t HOOK_PAYLOAD_MAX = 64 * 1024;
// Events waiting in the spool at most: past this (a flood, or no daemon for a long time) new
// ones are dropped.
inline constexpr std::size_t HOOK_SPOOL_MAX_FILES = 256;
// A spool file larger than this is not one of ours.
inline constexpr std::size_t HOOK_SPOOL_FILE_MAX = 4096;

// Inside the state folder (platform_base/state_folder.h): <state folder>/hooks.
std::string hook_spool_folder();

// A fresh identity for an event: the time in microseconds, the process id and a random part.
std::string new_hook_event_id();

// The hook's JSON as Claude Code writes it on standard input, reduced to an event; nothing for
// input that is malformed, too large or too deep, or of an event the desk does not use. `now`
// becomes the event's time; `id` its identity.
std::optional<HookEvent> hook_event_from_payload(std::string_view payload, double now,
                                                 std::string id);

// Leaves one event in `folder` (made owner-only when missing), written whole or not at all.
// False when it could not (folder full, not the user's, disk full).
bool put_hook_event(const std::string& folder, const HookEvent& event);

// Takes (reads and removes) the events in `folder`, oldest first, at most `max` of them; files
// that are not the user's own, not regular files, too large or malformed are removed unread.
std::vector<HookEvent> take_hook_events(const std::string& folder, std::size_t max = 256);

}  // namespace tolvo
