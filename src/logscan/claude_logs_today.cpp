// The Today numbers of the device record, computed once from the final totals.

#include <array>
#include <cmath>
#include <stdexcept>

#include "core/numbers.h"
#include "core/rounding.h"
#include "logscan/claude_logs.h"

namespace tolvo {
namespace {

long long family_value(const FamilyTokens& m, std::string_view family) {
  for (const auto& [k, v] : m)
    if (k == family) return v;
  return 0;
}

// A whole percentage for the record. Totals read from a host's raw layout may hold any values
// (negative counts, "nan" costs); what the wire cannot carry fails the Today keys, not the
// whole record at encoding time.
long long record_percent(double x) {
  if (!fits_int64(x)) throw std::overflow_error("Today share out of range");
  return round_half_even(x);
}

double record_cost(double x, int places) {
  if (!std::isfinite(x)) throw std::overflow_error("Today cost is not a finite number");
  return round_places(x, places);
}

}  // namespace

TodayFigures to_payload_fields(const Aggregates& agg) {
  auto shares = [](const FamilyTokens& m) {
    WideSum sum;
    for (const auto& [k, v] : m) sum.add(v);
    std::array<long long, 4> out{};
    if (sum.sign() > 0) {
      const double counted = sum.to_double();
      const char* names[] = {"opus", "sonnet", "haiku", "fable"};
      for (int k = 0; k < 4; ++k)
        out[k] = record_percent(100.0 * static_cast<double>(family_value(m, names[k])) / counted);
    }
    return out;
  };
  const auto today = shares(agg.by_model_today);
  const auto week = shares(agg.by_model_week);
  WideSum denominator;
  denominator.add(agg.input_today).add(agg.cache_creation_today).add(agg.cache_read_today);
  const long long ch = denominator.sign() != 0
                           ? record_percent(100.0 * static_cast<double>(agg.cache_read_today) /
                                            denominator.to_double())
                           : 0;
  TodayFigures out;
  out.cost_today = record_cost(agg.cost_today, 3);
  out.cost_week = record_cost(agg.cost_week, 2);
  out.shares_today = today;
  out.shares_week = week;
  out.cache_hit_percent = ch;
  out.tokens_today = agg.tokens_today;
  out.sessions_today = static_cast<long long>(agg.sessions_today.size());
  out.latest_project = agg.latest_project;
  return out;
}

}  // namespace tolvo
