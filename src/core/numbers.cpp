#include "core/numbers.h"

#include <cmath>

namespace tolvo {

bool fits_int64(double x) {
  // 9.2e18 stays below 2^63 ≈ 9.223e18 with room for the rounding of the cut.
  return std::isfinite(x) && std::fabs(x) < 9.2e18;
}

bool checked_add(long long a, long long b, long long& out) {
  long long sum;
  if (__builtin_add_overflow(a, b, &sum)) return false;
  out = sum;
  return true;
}

}  // namespace tolvo
