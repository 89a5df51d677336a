#include "daemon/worker.h"

#include "core/log.h"
#include "core/record.h"
#include "core/source_cache.h"
#include "link/ble_link.h"
#include "link/serial_link.h"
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

// A settings value shown in a log line as it is stored: text as is, numbers as written.
std::string shown(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return encode_record(v);
}

}  // namespace

void _set_links_for_testing(std::optional<LinkRunners> l) {
  g_test_links = std::move(l);
}

void run_worker(const Args& args, const std::optional<std::string>& token, Event* stop_event,
                Event* wake_event, Event* reload_event) {
  while (true) {
    Json cfg = load_config();
    const LinkRunners link = links();
    try {
      if (auto port = args.serial_override()) {
        log("Transport: USB serial (" + *port + ")");
        link.serial(*port, args.serial_baud, args.demo, token, stop_event, wake_event,
                    reload_event);
      } else if (cfg["transport"].is_string() && cfg["transport"].get<std::string>() == "usb") {
        log("Transport: USB serial (auto)");
        link.serial("auto", args.serial_baud, args.demo, token, stop_event, wake_event,
                    reload_event);
      } else {
        log("Transport: BLE");
        link.ble(args.demo, token, stop_event, wake_event, reload_event);
      }
    } catch (const std::exception& e) {
      if (is_set(stop_event)) return;
      log(std::string("Transport error: ") + e.what() + " — retrying in " +
          std::to_string(RECONNECT_DELAY) + "s");
      if (stop_event ? stop_event->wait_for(RECONNECT_DELAY) : false) return;
      // The choice is made afresh below, so a reload requested meanwhile is served by it.
      if (reload_event) reload_event->clear();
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

void _on_save(SaveContext& ctx, const Json& new_cfg) {
  const Json* brightness = member(new_cfg, "brightness");
  const Json* transport = member(new_cfg, "transport");
  bool github = !str_or(new_cfg, "github_token", "").empty();
  log("Settings saved: transport=" + (transport ? shown(*transport) : std::string("None")) +
      " brightness=" + (brightness ? shown(*brightness) : std::string("None")) +
      " github=" + (github ? "set" : "cleared"));
  force_refresh();
  std::string new_transport =
      (transport && transport->is_string()) ? transport->get<std::string>() : std::string();
  if (new_transport != ctx.last_transport) {
    ctx.last_transport = new_transport;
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
