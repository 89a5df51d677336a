/*
 * Keeps one transport running at a time and picks again when a link throws or returns with a
 * reload pending. The record source is built once, before the loop, and lent by reference to
 * whichever link runs, so a switch keeps its state. Links receive the stop, wake and reload
 * events; the loop itself consults only stop and reload, clearing reload before it chooses again.
 */
#include "daemon/worker.h"

#include <algorithm>

#include "core/log.h"
#include "daemon/record_sources.h"
#include "link/serial_link.h"
#include "settings/config.h"

namespace tolvo {
namespace {

bool is_set(Event* e) {
  return e && e->is_set();
}

}  // namespace

void run_serial(const std::string& port_or_auto, int baud, PollSource& source,
                const LinkEvents& events) {
  SerialLink link(port_or_auto, baud, events);
  run_link(link, source, events);
}

void run_ble(PollSource& source, const LinkEvents& events, BleOptions options) {
  BleLink link(BleNames{configured_device_name, _adopt_device_name}, events, options);
  run_link(link, source, events);
}

void run_worker(const Args& args, const std::optional<std::string>& token, Event* stop_event,
                Event* wake_event, Event* reload_event, std::shared_ptr<AssemblerHandle> assembler,
                std::optional<LinkRunners> links) {
  std::unique_ptr<PollSource> source;
  if (args.demo) {
    source = std::make_unique<DemoSource>();
  } else {
    source = std::make_unique<AssemblerSource>(token, std::move(assembler));
  }
  // The lambda is needed because a function pointer carries no default arguments: run_ble takes
  // three parameters, the runner passes two.
  const LinkRunners link =
      links ? std::move(*links)
            : LinkRunners{run_serial, [](PollSource& s, const LinkEvents& e) { run_ble(s, e); }};
  const LinkEvents events{stop_event, wake_event, reload_event};
  bool told_no_ble = false;
  while (true) {
    // Only the transport is read here, so the token stays in its stored form.
    const Settings cfg = load_settings_stored();
    try {
      // A port from the command line wins over the stored setting on each pass, so a reload cannot
      // move the worker off it.
      if (auto port = args.serial_override()) {
        log("Transport: USB serial (" + *port + ")");
        link.serial(*port, args.serial_baud, *source, events);
      } else if (cfg.transport == "usb") {
        log("Transport: USB serial (auto)");
        link.serial("auto", args.serial_baud, *source, events);
      } else if (!ble_available()) {
        // The flag lives outside the loop, so reconnects do not repeat this notice.
        if (!told_no_ble) log(std::string(BLE_UNAVAILABLE) + " — using USB serial");
        told_no_ble = true;
        log("Transport: USB serial (auto)");
        link.serial("auto", args.serial_baud, *source, events);
      } else {
        log("Transport: BLE");
        link.ble(*source, events);
      }
    } catch (const std::exception& e) {
      // An error raised while stopping ends the worker without being logged or retried.
      if (is_set(stop_event)) return;
      log(std::string("Transport error: ") + e.what() + " — retrying in " +
          std::to_string(RECONNECT_DELAY) + "s");
      if (stop_event ? stop_event->wait_for(RECONNECT_DELAY) : false) return;
      // The choice is made afresh below, so a reload requested meanwhile is served by it; it is
      // still a switch the user asked for, and says so like one.
      if (reload_event && reload_event->is_set()) {
        reload_event->clear();
        log("Transport setting changed — switching now");
      }
      continue;
    }
    // Stop wins over a pending reload: with both set, the worker returns.
    if (reload_event && reload_event->is_set() && !is_set(stop_event)) {
      reload_event->clear();
      log("Transport setting changed — switching now");
      continue;
    }
    return;
  }
}

}  // namespace tolvo
