#include "record/payload.h"

#include <algorithm>
#include <vector>

#include "core/app.h"
#include "core/log.h"
#include "core/record_keys.h"
#include "core/utf8.h"
#include "record/record_internal.h"

namespace tolvo {
namespace {

// The size budget of one record's text, line feed not counted (the text is ASCII, so
// characters and bytes are the same count).
constexpr std::size_t PAYLOAD_BUDGET = 1000;

// One step of the size budget: a key of the table cut to its first entry, or removed.
struct ShedStep {
  int order;
  const RecordKey* row;
  bool to_one;
};

// The steps in their order, least important first, from the key table's shed column.
const std::vector<ShedStep>& shed_steps() {
  static const std::vector<ShedStep> steps = [] {
    std::vector<ShedStep> out;
    for (const RecordKey& row : RECORD_KEYS) {
      if (row.shed.to_one > 0) out.push_back({row.shed.to_one, &row, true});
      if (row.shed.remove > 0) out.push_back({row.shed.remove, &row, false});
    }
    std::sort(out.begin(), out.end(),
              [](const ShedStep& a, const ShedStep& b) { return a.order < b.order; });
    return out;
  }();
  return steps;
}

template <typename T>
void cut_to_one(std::optional<T>&) {}  // only a list has entries to cut

void cut_to_one(std::optional<std::vector<std::string>>& list) {
  if (list && list->size() > 1) list->resize(1);
}

void apply(const ShedStep& step, Record& fields) {
  std::visit(
      [&](auto member) {
        if (step.to_one) {
          cut_to_one(fields.*member);
        } else {
          (fields.*member).reset();
        }
      },
      step.row->member);
}

std::string label_of(const ShedStep& step) {
  return std::string(step.row->key) + (step.to_one ? ":1" : "");
}

}  // namespace

namespace detail {

std::string shown_text(std::string_view text, std::size_t max_chars) {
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
  ChangeSignature sig{
      fields.session_percent, fields.weekly_percent, fields.issues,    fields.prs,
      fields.copilot_seat,    fields.credits_used,   fields.ci_status, fields.ci_failing,
      fields.ci_waiting,      fields.tokens_today,   fields.cost_today};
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
    apply(step, fields);
    if (!dropped.empty()) dropped += ", ";
    dropped += label_of(step);
    text = encode_record(fields);
  }
  log("payload trimmed to " + std::to_string(text.size()) + "B for BLE (dropped: " + dropped + ")");
  return text;
}

}  // namespace detail
}  // namespace tolvo
