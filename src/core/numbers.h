#pragma once

// Whole numbers from outside: checks before the conversions and sums that would otherwise be
// undefined. Each caller raises its own error kind with its own message.

namespace tolvo {

// Whether `x` can become a 64-bit whole number once its fraction is cut (finite, and well
// inside the range on both sides).
bool fits_int64(double x);

// a + b, or false when the sum does not fit in 64 bits (then `out` is left as it was).
bool checked_add(long long a, long long b, long long& out);

}  // namespace tolvo
