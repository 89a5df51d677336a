#include "core/rounding.h"

#include <charconv>
#include <cmath>

namespace tolvo {

double round_places(double x, int places) {
  if (!std::isfinite(x)) return x;
  char buf[400];  // the widest double in fixed notation fits
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, places);
  double out = x;
  std::from_chars(buf, res.ptr, out);
  return out;
}

long long round_half_even(double x) {
  return static_cast<long long>(std::nearbyint(x));
}

}  // namespace tolvo
