#include "record/payload.h"

#include <algorithm>
#include <functional>
#include <vector>

#include "core/log.h"
#include "record/ci_fields.h"
#include "record/copilot_fields.h"
#include "record/focus.h"
#include "record/github_fields.h"
#include "record/mood.h"
#include "record/today.h"
#include "settings/config.h"
#include "sources/claude/credentials.h"
#include "sources/claude/usage.h"

namespace tolvo {
namespace {

// The values whose change wakes a power-saving device. Countdowns, the event strip, the mood,
// the model split and the settings keys are left out on purpose: they move on their own.
constexpr std::array<const char*, 11> CHANGE_KEYS = {"s",   "w",   "gi",  "gp", "cps", "cpu",
                                                     "cis", "cif", "ciq", "tk", "c"};

// One entry per compared key; an absent key is nullopt, unequal to every present value.
using ChangeSignature = std::vector<std::optional<Json>>;
std::optional<ChangeSignature> _last_change_sig;

void add_all(Record& fields, const Record& more) {
  if (!more.is_object()) return;
  for (const auto& [key, value] : more.items()) fields[key] = value;
}

// A truth-valued setting: its default only when the key is missing.
bool setting_flag(const Json& cfg, const char* key, bool fallback) {
  const Json* v = member(cfg, key);
  return v ? truthy(*v) : fallback;
}

long long setting_int(const Json& cfg, const char* key, long long fallback) {
  const Json* v = member(cfg, key);
  return v ? to_int(*v) : fallback;
}

std::string setting_text(const Json& cfg, const char* key) {
  const Json* v = member(cfg, key);
  return (v && v->is_string()) ? v->get<std::string>() : std::string();
}

struct ShedStep {
  const char* label;
  std::function<void(Record&)> apply;
};

void _evts_to_one(Record& fields) {
  auto it = fields.find("evts");
  if (it != fields.end() && it->is_array() && it->size() > 1) it->erase(it->begin() + 1, it->end());
}

// Least important first; each step's label is what the trim log line lists.
const std::vector<ShedStep>& shed_steps() {
  static const std::vector<ShedStep> steps = {
      {"cpm", [](Record& f) { f.erase("cpm"); }}, {"evts:1", _evts_to_one},
      {"ciw", [](Record& f) { f.erase("ciw"); }}, {"evts", [](Record& f) { f.erase("evts"); }},
      {"cib", [](Record& f) { f.erase("cib"); }}, {"cir", [](Record& f) { f.erase("cir"); }},
      {"cpw", [](Record& f) { f.erase("cpw"); }}, {"pj", [](Record& f) { f.erase("pj"); }},
  };
  return steps;
}

}  // namespace

std::string _apps_csv(const Json& cfg) {
  const Json* enabled = member(cfg, "enabled_apps");
  std::string out;
  for (const AppInfo& app : APP_REGISTRY) {
    const bool on = enabled && enabled->is_array() &&
                    std::any_of(enabled->begin(), enabled->end(), [&](const Json& v) {
                      return v.is_string() && v.get_ref<const std::string&>() == app.id;
                    });
    if (!on) continue;
    if (!out.empty()) out += ',';
    out += app.id;
  }
  return out;
}

bool _changed_since_last(const Record& fields) {
  ChangeSignature sig;
  sig.reserve(CHANGE_KEYS.size());
  for (const char* key : CHANGE_KEYS) {
    const Json* v = member(fields, key);
    sig.push_back(v ? std::optional<Json>(*v) : std::nullopt);
  }
  const bool changed = !_last_change_sig || *_last_change_sig != sig;
  _last_change_sig = std::move(sig);
  return changed;
}

std::string _fit_payload(Record& fields) {
  std::string text = encode_record(fields);
  if (text.size() <= _PAYLOAD_BUDGET) return text;
  std::string dropped;
  for (const ShedStep& step : shed_steps()) {
    if (text.size() <= _PAYLOAD_BUDGET) break;
    step.apply(fields);
    if (!dropped.empty()) dropped += ", ";
    dropped += step.label;
    text = encode_record(fields);
  }
  log("payload trimmed to " + std::to_string(text.size()) + "B for BLE (dropped: " + dropped + ")");
  return text;
}

std::string build_payload(const std::optional<std::string>& api_token) {
  const Json cfg = load_config();
  const std::string token = current_token(api_token);

  Record fields = poll_usage(token);

  // Local logs, remote hosts and their conversion stand or fall together: a record never
  // carries Today numbers that lack a host the user asked for.
  try {
    add_all(fields, _today_fields(cfg));
  } catch (const std::exception& e) {
    log(std::string("Today stats failed: ") + e.what());
  }

  add_all(fields, _github_fields(cfg));
  Json ci_runs = nullptr;
  add_all(fields, _ci_fields(cfg, ci_runs));
  add_all(fields, _copilot_fields(cfg));

  fields["br"] = std::clamp(setting_int(cfg, "brightness", 100), 10LL, 100LL);
  fields["apps"] = _apps_csv(cfg);
  fields["tac"] = setting_flag(cfg, "today_show_cost", true);
  fields["tch"] = setting_flag(cfg, "today_show_cache", true);
  fields["ps"] = setting_flag(cfg, "power_save", false);
  const long long poll = setting_int(cfg, "poll_interval", POLL_INTERVAL);
  fields["pst"] = std::max(300LL, poll > 9'000'000'000'000'000'000LL ? poll : poll + 60);

  fields["chg"] = _changed_since_last(fields);

  std::string name = strip(setting_text(cfg, "pending_name"));
  if (name.empty()) name = strip(setting_text(cfg, "device_name"));
  if (name.empty()) name = DEVICE_NAME;
  fields["nm"] = name;

  auto [mood, events] = _mood_and_events(fields);
  fields["md"] = mood;
  fields["evts"] = events;

  if (auto screen = _detect_focus(fields, cfg, ci_runs)) {
    fields["fc"] = *screen;
    log("Auto-focus → " + *screen);
  }

  return _fit_payload(fields);
}

void _reset_change_signature_for_testing() {
  _last_change_sig.reset();
}

}  // namespace tolvo
