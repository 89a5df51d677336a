#include "logscan/claude_logs_combine.h"

#include <algorithm>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

#include "core/numbers.h"

namespace tolvo::claude_logs_internal {

void WeekCombiner::fail(const std::string& rel, const Rec& r) {
  throw LogScanError(join_path(dir, rel) + ": " + std::string(texts.strings.text(r.fault_text)));
}

Aggregates WeekCombiner::combine(double today_start, double week_start) {
  Aggregates agg;
  slots.clear();
  slot_of_pair.assign(texts.strings.size(), -1);
  session_ids.clear();
  std::optional<std::string_view> latest_text;  // the latest project so far, if any
  double next = std::numeric_limits<double>::infinity();
  for (auto& file : files) {
    // A named reference, not a structured binding: the lambda below captures it, which
    // clang 14 does not allow for a binding.
    const std::string& rel = file.first;
    FileEntry& e = file.second;
    bool contributed = false;
    e.dead = 0;
    auto visit = [&](const Rec& r) {
      if (r.fault == Fault::ALWAYS) fail(rel, r);
      if (r.ts < week_start) {
        ++e.dead;
        return;
      }
      next = std::min(next, r.ts);
      if (r.fault == Fault::WEEK) fail(rel, r);
      const bool today = r.ts >= today_start;
      const Slot s{&r, today, &rel};
      if (r.pair != 0) {
        std::int32_t& at = slot_of_pair[r.pair];
        if (at < 0) {
          at = static_cast<std::int32_t>(slots.size());
          slots.push_back(s);
        } else {
          slots[static_cast<std::size_t>(at)] = s;
        }
      } else {
        slots.push_back(s);
      }
      if (!today) return;
      if (r.fault == Fault::TODAY) fail(rel, r);
      session_ids.push_back(r.session != 0 ? r.session : e.stem);
      contributed = true;
      if (r.ts > agg.latest_project_ts) {
        if (r.fault == Fault::LATEST) fail(rel, r);
        agg.latest_project_ts = r.ts;
        latest_text = texts.strings.text(r.project != 0 ? r.project : e.folder);
      }
    };
    for (const Rec& r : e.recs) visit(r);
    if (contributed && (!latest_text || latest_text->empty()))
      latest_text = texts.strings.text(e.folder);
  }
  std::map<const std::string*, std::size_t> overflowed;  // lines left out, by file
  for (const Slot& slot : slots) {
    const Rec& s = *slot.rec;
    const long long total = s.input + s.output + s.creation + s.read;  // checked when read
    // A line counts in every sum or in none: one whose figures would take a sum out of range
    // is left out (and its file named), and the totals of all other lines stand.
    long long week_family = 0, tokens = 0, input = 0, creation = 0, read = 0, today_family = 0;
    const bool fits =
        checked_add(agg.by_model_week[s.family].second, total, week_family) &&
        (!slot.today || (checked_add(agg.tokens_today, total, tokens) &&
                         checked_add(agg.input_today, s.input, input) &&
                         checked_add(agg.cache_creation_today, s.creation, creation) &&
                         checked_add(agg.cache_read_today, s.read, read) &&
                         checked_add(agg.by_model_today[s.family].second, total, today_family)));
    if (!fits) {
      ++overflowed[slot.file];
      continue;
    }
    agg.cost_week += s.cost;
    agg.by_model_week[s.family].second = week_family;
    if (!slot.today) continue;
    agg.cost_today += s.cost;
    agg.tokens_today = tokens;
    agg.input_today = input;
    agg.cache_creation_today = creation;
    agg.cache_read_today = read;
    agg.by_model_today[s.family].second = today_family;
  }
  left_out.clear();
  for (const auto& [file, n] : overflowed) {
    left_out.push_back(join_path(dir, *file) + ": " + std::to_string(n) +
                       (n == 1 ? " line" : " lines") + " left out — token sum out of range");
  }
  std::sort(session_ids.begin(), session_ids.end());
  session_ids.erase(std::unique(session_ids.begin(), session_ids.end()), session_ids.end());
  for (std::uint32_t id : session_ids) agg.sessions_today.emplace(texts.strings.text(id));
  if (latest_text) agg.latest_project = std::string(*latest_text);
  next_drop = next;
  return agg;
}

// Lines that fell out of the week never count again; texts.strings no line refers to are dropped.
void WeekCombiner::prune(double week_start) {
  std::size_t live = 0;
  for (auto& [rel, e] : files) {
    auto old = [&](const Rec& r) { return r.fault != Fault::ALWAYS && r.ts < week_start; };
    if (e.dead > 32 && e.dead * 2 > e.recs.size()) {
      // The unterminated last line is read again when the file grows; its lines stay.
      const auto complete_end = e.recs.end() - e.tail;
      e.recs.erase(std::remove_if(e.recs.begin(), complete_end, old), complete_end);
      e.dead = 0;
    }
    live += 3 * e.recs.size() + 2;
  }
  if (texts.strings.size() <= 2 * live + 4096) return;
  Interner fresh;
  auto move_id = [&](std::uint32_t& id) {
    if (id != 0) id = fresh.id(texts.strings.text(id));
  };
  for (auto& [rel, e] : files) {
    move_id(e.stem);
    move_id(e.folder);
    for (Rec& r : e.recs) {
      move_id(r.pair);
      move_id(r.session);
      move_id(r.project);
      move_id(r.model);
      move_id(r.fault_text);
    }
  }
  texts.strings = std::move(fresh);
  texts.forget_recent();
}

}  // namespace tolvo::claude_logs_internal
