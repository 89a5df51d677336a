#include "core/numbers.h"

#include <cmath>
#include <limits>

namespace tolvo {

bool fits_int64(double x) {
  // 9.2e18 stays below 2^63 ≈ 9.223e18 with room for the rounding of the cut.
  return std::isfinite(x) && std::fabs(x) < 9.2e18;
}

bool fits_int64(unsigned long long u) {
  return u <= static_cast<unsigned long long>(std::numeric_limits<long long>::max());
}

std::optional<long long> truncate_to_int64(double x) {
  const double whole = std::trunc(x);
  // Both bounds are powers of two, so the doubles hold them exactly.
  constexpr double LOW = -9223372036854775808.0, HIGH = 9223372036854775808.0;
  if (!std::isfinite(whole) || whole < LOW || whole >= HIGH) return std::nullopt;
  return static_cast<long long>(whole);
}

bool checked_add(long long a, long long b, long long& out) {
  constexpr long long MAX = std::numeric_limits<long long>::max();
  constexpr long long MIN = std::numeric_limits<long long>::min();
  if ((b > 0 && a > MAX - b) || (b < 0 && a < MIN - b)) return false;
  out = a + b;
  return true;
}

}  // namespace tolvo
