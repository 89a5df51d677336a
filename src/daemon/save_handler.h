#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/events.h"
#include "core/json.h"
#include "daemon/cli.h"
#include "record/assembler.h"
#include "settings/settings_table.h"

namespace tolvo {

// What the settings-saved callback needs to know, owned by the UI thread.
struct SaveContext {
  Args args;
  Event* wake_event = nullptr;
  Event* reload_event = nullptr;
  std::string last_transport;                  // the transport setting as last saved
  std::shared_ptr<AssemblerHandle> assembler;  // the worker's, when it has one
};

// The settings-saved callback the window calls on the UI thread after each save, bound to `ctx`
// (which must outlive it): logs, expires the source caches, reloads the link when the transport
// changed (unless --serial overrides it) and wakes the link.
std::function<void(const Settings& new_cfg)> save_callback(SaveContext& ctx);

}  // namespace tolvo
