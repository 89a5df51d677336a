#include "core/numbers.h"

#include <bit>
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

double WideSum::to_double() const {
  if (auto v = to_int64()) return static_cast<double>(*v);
  // The magnitude, then shifted into 64 bits with a sticky bit for what is shifted out: the
  // bits dropped lie far below the 53 a double keeps, so the one rounding is the right one.
  const bool negative = sign() < 0;
  std::uint64_t high = high_, low = low_;
  if (negative) {
    high = ~high + (low == 0 ? 1 : 0);
    low = ~low + 1;
  }
  double magnitude;
  if (high == 0) {
    magnitude = static_cast<double>(low);
  } else {
    const int shift = static_cast<int>(std::bit_width(high));  // 1…63: sums stay below 2^127
    const std::uint64_t dropped = low & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t kept = (high << (64 - shift)) | (low >> shift) | (dropped != 0 ? 1 : 0);
    magnitude = std::ldexp(static_cast<double>(kept), shift);
  }
  return negative ? -magnitude : magnitude;
}

}  // namespace tolvo
