#include "record/assembler.h"

#include <algorithm>

#include "core/excerpt.h"
#include "core/log.h"
#include "core/stopped.h"
#include "platform/stop_signals.h"
#include "platform_base/clock.h"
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

// Every source, in the record's order.
Record RecordAssembler::ask_sources(const Settings& cfg, Json& ci_runs, UsageFigures& usage) {
  // The token is read from the credential store on every poll, so an entry the user deleted
  // stops the GitHub requests at once; the read is bounded and made outside the settings lock.
  const std::string token = token_reader_.current(api_token_);

  usage = UsageFigures::LIVE;
  Record fields = usage_fields(poll_usage(token, last_usage_cache_, &usage));
  const double probed_at = now();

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
  add_members(fields, _ci_fields(caches_, cfg, ci_runs));
  add_members(fields, _copilot_fields(caches_, cfg));
  sources_read_ = SourcesRead{fields, ci_runs, usage, probed_at};
  return fields;
}

// The figures read last, as a record made now carries them: the countdowns count on from when
// the probe answered (a window that has reset since has no countdown to give).
Record RecordAssembler::sources_read_again() const {
  Record fields = sources_read_->fields;
  const long long elapsed_minutes =
      static_cast<long long>(std::max(0.0, now() - sources_read_->at) / 60);
  for (std::optional<long long>* minutes :
       {&fields.session_reset_minutes, &fields.weekly_reset_minutes}) {
    if (*minutes && **minutes > 0) **minutes = std::max(0LL, **minutes - elapsed_minutes);
  }
  return fields;
}

bool RecordAssembler::take_hook_events(const std::vector<HookEvent>& events) {
  return hook_waits_.take(events, now());
}

PollRecord RecordAssembler::build_payload(Sources sources) {
  UsageFigures usage = UsageFigures::LIVE;
  Json ci_runs = nullptr;
  Record fields;
  if (sources == Sources::LAST_READ && sources_read_) {
    // The settings file, but not the credential store: no source is asked, so the token read
    // last stands.
    Settings cfg = load_settings_stored();
    cfg.github_token = settings_.github_token;
    settings_ = std::move(cfg);
    fields = sources_read_again();
    ci_runs = sources_read_->ci_runs;
    usage = sources_read_->usage;
  } else {
    settings_ = load_settings();
    sources_read_.reset();  // a failed ask leaves no figures to carry
    fields = ask_sources(settings_, ci_runs, usage);
  }
  const Settings& cfg = settings_;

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

  std::vector<HookEvent> waits = hook_waits_.pending();
  auto [mood, events] = _mood_and_events(mood_, fields);
  fields.mood = mood;
  fields.events = _strip_with_waits(std::move(events), waits);

  if (auto screen = _detect_focus(focus_, fields, cfg, ci_runs)) {
    fields.focus = *screen;
    log("Auto-focus → " + *screen);
  }

  Record made = fields;  // the desktop shows the record whole, the budget aside
  return {_fit_payload(fields), name, std::move(made), usage, std::move(waits)};
}

}  // namespace tolvo
