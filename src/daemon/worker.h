#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/events.h"
#include "daemon/cli.h"
#include "link/ble_link.h"
#include "link/driver.h"
#include "record/assembler.h"

namespace tolvo {

// The two links under the poll loop.
void run_serial(const std::string& port_or_auto, int baud, PollSource& source,
                const LinkEvents& events);
void run_ble(PollSource& source, const LinkEvents& events, BleOptions options = {});

// The two links as the worker loop runs them; the real ones unless the caller (a test) gives
// others.
struct LinkRunners {
  std::function<void(const std::string& port_or_auto, int baud, PollSource& source,
                     const LinkEvents& events)>
      serial;
  std::function<void(PollSource& source, const LinkEvents& events)> ble;
};

// The worker loop: chooses the link from the command line and the settings, runs it, and
// starts it again after a transport reload; the record source (daemon/record_sources.h, and
// with it every piece of per-poll state) lives across reloads. Returns when stop_event is set (or a
// link returned without a pending reload). An error that escapes a link is logged and the choice is
// made again after RECONNECT_DELAY. `wake_event` and `reload_event` may be null. `assembler` is the
// handle the settings window's saves reach the record assembler through (a new one when null);
// `links` the links to run (the real ones when absent).
void run_worker(const Args& args, const std::optional<std::string>& token, Event* stop_event,
                Event* wake_event, Event* reload_event,
                std::shared_ptr<AssemblerHandle> assembler = nullptr,
                std::optional<LinkRunners> links = std::nullopt);

}  // namespace tolvo
