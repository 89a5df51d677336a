#include "record/usage_fields.h"

#include "record/record_internal.h"

namespace tolvo {
namespace {

// The status word is the usage service's own text; the device shows a short word.
constexpr std::size_t STATUS_CHARS = 24;

}  // namespace

Record usage_fields(const RateLimits& limits) {
  Record r;
  r.session_percent = limits.session_percent;
  r.session_reset_minutes = limits.session_reset_minutes;
  r.weekly_percent = limits.weekly_percent;
  r.weekly_reset_minutes = limits.weekly_reset_minutes;
  r.session_status = detail::shown_text(limits.status, STATUS_CHARS);
  r.usage_ok = true;
  return r;
}

}  // namespace tolvo
