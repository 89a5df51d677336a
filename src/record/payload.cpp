#include "record/payload.h"

#include <algorithm>
#include <array>
#include <functional>
#include <vector>

#include "core/app.h"
#include "core/log.h"
#include "core/utf8.h"

namespace tolvo {
namespace {

// The values whose change wakes a power-saving device. Countdowns, the event strip, the mood,
// the model split and the settings keys are left out on purpose: they move on their own.
constexpr std::array<const char*, 11> CHANGE_KEYS = {"s",   "w",   "gi",  "gp", "cps", "cpu",
                                                     "cis", "cif", "ciq", "tk", "c"};

// The size budget of one record's text, line feed not counted (the text is ASCII, so
// characters and bytes are the same count).
constexpr std::size_t PAYLOAD_BUDGET = 1000;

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

std::string _shown_text(std::string_view text, std::size_t max_chars) {
  const std::string repaired = repair_utf8(first_code_points(text, max_chars));
  std::string out;
  std::size_t encoded_size = 0;
  for (std::size_t i = 0; i < repaired.size();) {
    const std::size_t at = i;
    next_code_point(repaired, i);
    std::string encoded;
    encode_json_string(repaired.substr(at, i - at), encoded);
    encoded_size += encoded.size() - 2;  // without the quotes
    if (encoded_size > 6 * max_chars) break;
    out.append(repaired, at, i - at);
  }
  return out;
}

std::string _apps_csv(const Settings& cfg) {
  std::string out;
  for (const AppInfo& app : APP_REGISTRY) {
    if (!cfg.app_enabled(app.id)) continue;
    if (!out.empty()) out += ',';
    out += app.id;
  }
  return out;
}

bool _changed_since_last(std::optional<ChangeSignature>& last_change_sig, const Record& fields) {
  ChangeSignature sig;
  sig.reserve(CHANGE_KEYS.size());
  for (const char* key : CHANGE_KEYS) {
    const Json* v = member(fields, key);
    sig.push_back(v ? std::optional<Json>(*v) : std::nullopt);
  }
  const bool changed = !last_change_sig || *last_change_sig != sig;
  last_change_sig = std::move(sig);
  return changed;
}

std::string _fit_payload(Record& fields) {
  std::string text = encode_record(fields);
  if (text.size() <= PAYLOAD_BUDGET) return text;
  std::string dropped;
  for (const ShedStep& step : shed_steps()) {
    if (text.size() <= PAYLOAD_BUDGET) break;
    step.apply(fields);
    if (!dropped.empty()) dropped += ", ";
    dropped += step.label;
    text = encode_record(fields);
  }
  log("payload trimmed to " + std::to_string(text.size()) + "B for BLE (dropped: " + dropped + ")");
  return text;
}

}  // namespace tolvo
