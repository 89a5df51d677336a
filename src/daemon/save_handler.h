#pragma once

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
  std::string last_transport;                  // the transport setting as last seen by _on_save
  std::shared_ptr<AssemblerHandle> assembler;  // the worker's, when it has one
};

// The settings-saved callback, on the UI thread: logs, expires the source caches, reloads the
// link when the transport changed (unless --serial overrides it) and wakes the link.
void _on_save(SaveContext& ctx, const Settings& new_cfg);

}  // namespace tolvo
