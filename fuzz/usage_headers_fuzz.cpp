// The rate-limit header reader on arbitrary response headers (one "name: value" per line).
// Checks: the only failure is std::invalid_argument; a result has the keys s, sr, w, wr, st,
// ok in that order with integer figures, reset minutes never negative, and the status text as
// the service sent it (or "unknown"); the token/request form reports one figure for both
// windows.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/record.h"
#include "fuzz_support.h"
#include "record/usage_fields.h"
#include "sources/claude/usage.h"

namespace {

using tolvo::Json;
using tolvo::fuzz::check;

tolvo::HttpResponse response_of(const std::string& text) {
  tolvo::HttpResponse r;
  r.status = 200;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    start = end + 1;
  }
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvo::fuzz::quiet_stdout();
  const tolvo::HttpResponse response = response_of(tolvo::fuzz::text_of(data, size));
  constexpr long long kNow = 1797336000;

  std::optional<tolvo::RateLimits> fields;
  try {
    fields = tolvo::_usage_from_headers(response, kNow);
  } catch (const std::invalid_argument&) {
    return 0;
  }
  const bool unified = response.header("anthropic-ratelimit-unified-5h-utilization").has_value();
  const bool tokens = response.header("anthropic-ratelimit-tokens-limit").has_value();
  check(fields.has_value() == (unified || tokens), "a result exactly when rate-limit headers came");
  if (!fields) return 0;

  const tolvo::RateLimits& r = *fields;
  check(r.session_reset_minutes >= 0 && r.weekly_reset_minutes >= 0, "reset minutes >= 0");
  if (unified) {
    const auto st = response.header("anthropic-ratelimit-unified-5h-status");
    check(r.status == st.value_or("unknown"), "status as sent");
  } else {
    check(r.status == "active" && r.session_percent == r.weekly_percent &&
              r.weekly_reset_minutes == 0,
          "one figure for both windows");
  }
  const Json wire = Json::parse(tolvo::encode_record(tolvo::usage_fields(r)));
  const char* keys[] = {"s", "sr", "w", "wr", "st", "ok"};
  check(wire.size() == 6, "six keys");
  auto it = wire.begin();
  for (const char* key : keys) check((it++).key() == key, std::string("key order at ") + key);
  check(wire["ok"] == true, "ok is true");
  return 0;
}
