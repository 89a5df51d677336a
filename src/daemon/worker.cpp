#include "daemon/worker.h"

#include <algorithm>

#include "core/log.h"
#include "core/record.h"
#include "link/ble_link.h"
#include "link/serial_link.h"
#include "platform/http.h"
#include "settings/config.h"

namespace tolvo {
namespace {

std::optional<LinkRunners> g_test_links;

LinkRunners links() {
  if (g_test_links) return *g_test_links;
  return LinkRunners{run_serial, run_ble};
}

bool is_set(Event* e) {
  return e && e->is_set();
}

// The rename a delivered record carried. Its save is a settings matter, not the link's: a
// failure (a full disk, say) costs only the rename, which stays queued for the next delivery.
void commit_rename(const std::optional<std::string>& name) {
  try {
    _commit_pending_rename(name);
  } catch (const std::exception& e) {
    log(std::string("Device rename not saved: ") + e.what());
  }
}

// One poll's record out to the link; false when the connection has to end.
bool send_step(Link& link, PollSource& source) {
  try {
    const PollRecord record = source.next();
    log("Sending: " + record.text);
    link.send(record.text);
    commit_rename(record.name);
    return true;
  } catch (const HttpError& e) {
    log(std::string("API error: ") + e.what());
    return true;
  } catch (const std::exception& e) {
    switch (link.send_failed(e)) {
      case SendFailure::Stopped:
        throw;
      case SendFailure::ConnectionLost:
        return false;
      case SendFailure::PollLost:
        return true;
    }
    return true;
  }
}

// Records on one open connection until it ends or a stop or reload comes.
void poll_connection(Link& link, PollSource& source, const LinkEvents& events) {
  while (link.connected()) {
    if (!send_step(link, source)) return;
    const long long interval = poll_wait_seconds(source.settings());
    long long waited = 0;
    bool dropped = false;
    while (waited < interval && !events.should_stop()) {
      const bool woke = link.wait_tick();
      waited += TICK;
      if (woke) {
        log("Wake — pushing payload now");
        break;
      }
      if (!link.still_up()) {
        dropped = true;
        break;
      }
    }
    if (events.should_stop()) return;
    if (dropped) {
      link.dropped();
      return;
    }
  }
}

void link_cycles(Link& link, PollSource& source, const LinkEvents& events) {
  while (true) {
    if (events.should_stop()) return;
    if (!link.find()) {
      link.pause();
      continue;
    }
    try {
      link.open();
      poll_connection(link, source, events);
    } catch (const std::exception& e) {
      if (!link.connection_failed(e)) throw;
    }
    link.close();
    if (events.should_stop()) return;
    link.reconnecting();
    link.pause();
  }
}

}  // namespace

PollRecord DemoSource::next() {
  return {demo_payload(mood_), std::nullopt};
}

Settings DemoSource::settings() {
  return load_settings_stored();
}

AssemblerSource::AssemblerSource(std::optional<std::string> api_token,
                                 std::shared_ptr<AssemblerHandle> handle)
    : assembler_(std::move(api_token), std::move(handle)) {}

PollRecord AssemblerSource::next() {
  AssembledRecord record = assembler_.build_payload();
  return {std::move(record.text), std::move(record.name)};
}

Settings AssemblerSource::settings() {
  return assembler_.settings();
}

void run_link(Link& link, PollSource& source, const LinkEvents& events) {
  try {
    link_cycles(link, source, events);
  } catch (const std::exception& e) {
    // The connection, if any, closes on every way out.
    link.close();
    if (link.stopped_by(e)) return;
    throw;
  }
}

void run_serial(const std::string& port_or_auto, int baud, PollSource& source,
                const LinkEvents& events) {
  SerialLink link(port_or_auto, baud, events);
  run_link(link, source, events);
}

void run_ble(PollSource& source, const LinkEvents& events) {
  BleLink link(BleNames{configured_device_name, _adopt_device_name}, events);
  run_link(link, source, events);
}

void _set_links_for_testing(std::optional<LinkRunners> l) {
  g_test_links = std::move(l);
}

void run_worker(const Args& args, const std::optional<std::string>& token, Event* stop_event,
                Event* wake_event, Event* reload_event,
                std::shared_ptr<AssemblerHandle> assembler) {
  std::unique_ptr<PollSource> source;
  if (args.demo) {
    source = std::make_unique<DemoSource>();
  } else {
    source = std::make_unique<AssemblerSource>(token, std::move(assembler));
  }
  const LinkEvents events{stop_event, wake_event, reload_event};
  bool told_no_ble = false;
  while (true) {
    // Only the transport is read here, so the token stays in its stored form.
    const Settings cfg = load_settings_stored();
    const LinkRunners link = links();
    try {
      if (auto port = args.serial_override()) {
        log("Transport: USB serial (" + *port + ")");
        link.serial(*port, args.serial_baud, *source, events);
      } else if (cfg.transport == "usb") {
        log("Transport: USB serial (auto)");
        link.serial("auto", args.serial_baud, *source, events);
      } else if (!ble_available()) {
        if (!told_no_ble) log(std::string(BLE_UNAVAILABLE) + " — using USB serial");
        told_no_ble = true;
        log("Transport: USB serial (auto)");
        link.serial("auto", args.serial_baud, *source, events);
      } else {
        log("Transport: BLE");
        link.ble(*source, events);
      }
    } catch (const std::exception& e) {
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
    if (reload_event && reload_event->is_set() && !is_set(stop_event)) {
      reload_event->clear();
      log("Transport setting changed — switching now");
      continue;
    }
    return;
  }
}

void _on_save(SaveContext& ctx, const Settings& new_cfg) {
  log("Settings saved: transport=" + new_cfg.transport +
      " brightness=" + std::to_string(new_cfg.brightness) +
      " github=" + (new_cfg.github_token.empty() ? "cleared" : "set"));
  if (ctx.assembler) ctx.assembler->force_refresh();
  if (new_cfg.transport != ctx.last_transport) {
    ctx.last_transport = new_cfg.transport;
    if (ctx.args.serial_override()) {
      log("Transport changed in settings, but the --serial CLI override is active — restart the "
          "daemon to apply it.");
    } else if (ctx.reload_event) {
      ctx.reload_event->set();
    }
  }
  if (ctx.wake_event) ctx.wake_event->set();
}

}  // namespace tolvo
