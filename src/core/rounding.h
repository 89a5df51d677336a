#pragma once

// Rounding as the device record wants it: ties to even, judged on the exact binary value (as a
// correctly rounded decimal formatter does), independent of the locale.

namespace tolvo {

// To `places` decimals (2.675 → 2.67, 0.125 → 0.12); non-finite values come back unchanged.
double round_places(double x, int places);

// To a whole number, ties to even (126.5 → 126, 127.5 → 128). The caller keeps `x` in range.
long long round_half_even(double x);

}  // namespace tolvo
