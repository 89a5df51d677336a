// The reader of the raw layout a remote host sends (`claude_logs.py --raw`) on arbitrary JSON.
// Checks: a layout it cannot take is refused with std::invalid_argument (a non-object with
// std::domain_error), nothing else; what it accepts writes back to a layout, and to the
// script's JSON text, that read to the same totals; adding totals fails only with
// std::overflow_error; the Today keys of accepted totals are a record the wire can carry, or
// are refused with std::overflow_error (a "nan" cost, shares beyond 64 bits).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "core/json_input.h"
#include "core/record.h"
#include "fuzz_support.h"
#include "logscan/claude_logs.h"
#include "record/today.h"

namespace {

using tolvo::Aggregates;
using tolvo::Json;
using tolvo::fuzz::check;

// Equal totals; a NaN cost (the reader takes "nan" as the script's float() does) equals NaN.
bool same(Aggregates a, Aggregates b) {
  for (double* x : {&a.cost_today, &a.cost_week, &b.cost_today, &b.cost_week})
    if (std::isnan(*x)) *x = -1.5e300;
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json d;
  try {
    d = tolvo::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const Json::exception&) {
    return -1;  // not JSON: the host's output is refused before the reader
  }

  Aggregates agg;
  try {
    agg = tolvo::aggregate_from_dict(d);
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const std::domain_error&) {
    check(!d.is_object(), "domain_error only for a layout that is no object");
    return 0;
  }

  const Json raw = tolvo::aggregate_to_dict(agg);
  check(same(tolvo::aggregate_from_dict(raw), agg), "written layout reads back the same");
  // The script prints NaN and Infinity as Python's json module does; only finite totals
  // (all a scan can produce) make a JSON text.
  if (!std::isfinite(agg.cost_today) || !std::isfinite(agg.cost_week)) return 0;
  const std::string text = tolvo::dump_script_json(raw);
  const Json reread = Json::parse(text, nullptr, false);
  check(!reread.is_discarded(), "the script's JSON text is JSON: " + text);
  check(same(tolvo::aggregate_from_dict(reread), agg),
        "the script's JSON text reads back the same: " + text);

  try {
    const Aggregates twice = tolvo::merge(agg, agg);
    check(twice.sessions_today == agg.sessions_today, "merge keeps the set of sessions");
    check(tolvo::merge(agg, Aggregates{}).tokens_today == agg.tokens_today, "zero adds nothing");
  } catch (const std::overflow_error&) {
  }

  tolvo::Record fields;
  try {
    fields = tolvo::today_fields(tolvo::to_payload_fields(agg));
  } catch (const std::overflow_error&) {
    return 0;
  }
  const std::string wire = tolvo::encode_record(fields);  // throws on a value it cannot carry
  check(!Json::parse(wire, nullptr, false).is_discarded(), "Today keys encode to JSON: " + wire);
  return 0;
}
