#include "record/assembler.h"

#include <algorithm>

#include "core/excerpt.h"
#include "core/log.h"
#include "core/stopped.h"
#include "platform/stop_signals.h"
#include "record/record_internal.h"
#include "record/usage_fields.h"
#include "settings/config.h"
#include "sources/claude/credentials.h"
#include "sources/claude/usage.h"

namespace tolvo {

using namespace detail;  // the steps of assembly

void AssemblerHandle::force_refresh() {
  caches_.force_refresh();
}

RecordAssembler::RecordAssembler(std::optional<std::string> api_token,
                                 std::shared_ptr<AssemblerHandle> handle)
    : api_token_(std::move(api_token)),
      handle_(handle ? std::move(handle) : std::make_shared<AssemblerHandle>()),
      caches_(handle_->caches()) {
  // A stop of the program ends a long scan (the first of a large week) at once.
  today_scanner_.stop_when(&stop_requested);
}

PollRecord RecordAssembler::build_payload() {
  // The token is read from the credential store on every poll, so an entry the user deleted
  // stops the GitHub requests at once; the read is bounded and made outside the settings lock.
  settings_ = load_settings();
  const Settings& cfg = settings_;
  const std::string token = token_reader_.current(api_token_);

  UsageFigures usage = UsageFigures::LIVE;
  Record fields = usage_fields(poll_usage(token, last_usage_cache_, &usage));

  // Local logs, remote hosts and their conversion stand or fall together: a record never
  // carries Today numbers that lack a host the user asked for.
  try {
    add_members(fields, today_from_logs(today_scanner_, remote_totals_, cfg));
  } catch (const Stopped&) {
    throw;  // no failure of the logs: the poll ends with the program
  } catch (const std::exception& e) {
    log("Today stats failed: " + excerpt(e.what(), PATH_EXCERPT_CHARS));  // may name a path
  }

  add_members(fields, _github_fields(caches_, cfg));
  Json ci_runs = nullptr;
  add_members(fields, _ci_fields(caches_, cfg, ci_runs));
  add_members(fields, _copilot_fields(caches_, cfg));

  fields.brightness = brightness_in_bounds(cfg);
  fields.apps = _apps_csv(cfg);
  fields.show_cost = cfg.today_show_cost;
  fields.show_cache = cfg.today_show_cache;
  fields.power_save = cfg.power_save;
  const long long poll = cfg.poll_interval;
  fields.power_save_seconds =
      std::max(300LL, poll > 9'000'000'000'000'000'000LL ? poll : poll + 60);

  fields.changed = _changed_since_last(last_change_sig_, fields);

  const std::string name = name_for_device(cfg);
  fields.device_name = name;

  auto [mood, events] = _mood_and_events(mood_, fields);
  fields.mood = mood;
  fields.events = events;

  if (auto screen = _detect_focus(focus_, fields, cfg, ci_runs)) {
    fields.focus = *screen;
    log("Auto-focus → " + *screen);
  }

  Record made = fields;  // the desktop shows the record whole, the budget aside
  return {_fit_payload(fields), name, std::move(made), usage};
}

}  // namespace tolvo
