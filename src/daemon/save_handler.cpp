#include "daemon/save_handler.h"

#include "core/log.h"
#include "core/record.h"
#include "settings/config.h"

namespace tolvo {
namespace {

// A settings value shown in a log line as it is stored: text as is, numbers as written.
std::string shown(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return encode_record(v);
}

}  // namespace

void _on_save(SaveContext& ctx, const Json& new_cfg) {
  const Json* brightness = member(new_cfg, "brightness");
  const Json* transport = member(new_cfg, "transport");
  bool github = !str_or(new_cfg, "github_token", "").empty();
  log("Settings saved: transport=" + (transport ? shown(*transport) : std::string("None")) +
      " brightness=" + (brightness ? shown(*brightness) : std::string("None")) +
      " github=" + (github ? "set" : "cleared"));
  if (ctx.assembler) ctx.assembler->force_refresh();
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
