#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/events.h"
#include "core/json.h"
#include "daemon/cli.h"

namespace tolvo {

// The worker loop: chooses the link from the command line and the settings, runs it, and
// starts it again after a transport reload. Returns when stop_event is set (or a link returned
// without a pending reload). An error that escapes a link is logged and the choice is made
// again after RECONNECT_DELAY. `wake_event` and `reload_event` may be null.
void run_worker(const Args& args, const std::optional<std::string>& token, Event* stop_event,
                Event* wake_event, Event* reload_event);

// The two links as the worker loop runs them; tests put fakes in their place.
struct LinkRunners {
  std::function<void(const std::string& port_or_auto, int baud, bool demo_mode,
                     const std::optional<std::string>& token, Event* stop_event, Event* wake_event,
                     Event* reload_event)>
      serial;
  std::function<void(bool demo_mode, const std::optional<std::string>& token, Event* stop_event,
                     Event* wake_event, Event* reload_event)>
      ble;
};
void _set_links_for_testing(std::optional<LinkRunners> links);  // nullopt restores the real ones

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
