#pragma once

#include <optional>
#include <string>

#include "daemon/cli.h"
#include "daemon/events.h"
#include "daemon/json.h"

namespace tolvo {

// The worker loop: chooses the link from the command line and the settings, runs it, and
// starts it again after a transport reload. Returns when stop_event is set (or a link returned
// without a pending reload). An error that escapes a link is logged and the choice is made
// again after RECONNECT_DELAY. `wake_event` and `reload_event` may be null.
void run_worker(const Args& args, const std::optional<std::string>& token, Event* stop_event,
                Event* wake_event, Event* reload_event);

// What the settings-saved callback needs to know, owned by the UI thread.
struct SaveContext {
  Args args;
  Event* wake_event = nullptr;
  Event* reload_event = nullptr;
  std::string last_transport;  // the transport setting as last seen by _on_save
};

// The settings-saved callback: logs, expires the source caches, reloads the link when the
// transport changed (unless --serial overrides it) and wakes the link.
void _on_save(SaveContext& ctx, const Json& new_cfg);

}  // namespace tolvo
