#include "daemon/save_handler.h"

#include "core/log.h"
#include "settings/config.h"

namespace tolvo {
namespace {

void _on_save(SaveContext& ctx, const Settings& new_cfg) {
  log("Settings saved: transport=" + new_cfg.transport +
      " brightness=" + std::to_string(new_cfg.brightness) +
      " github=" + (new_cfg.github_token.empty() ? "cleared" : "set"));
  if (ctx.assembler) ctx.assembler->force_refresh();
  if (new_cfg.transport != ctx.last_transport) {
    // Updated under the --serial override too, so the message below appears once per change, not
    // at every later save.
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

}  // namespace

std::function<void(const Settings& new_cfg)> save_callback(SaveContext& ctx) {
  return [&ctx](const Settings& new_cfg) { _on_save(ctx, new_cfg); };
}

}  // namespace tolvo
