#pragma once

// Whole numbers from outside: checks before the conversions and sums that would otherwise be
// undefined. Each caller raises its own error kind with its own message.

#include <cstdint>
#include <optional>

namespace tolvo {

// Whether `x` can become a 64-bit whole number once its fraction is cut (finite, and well
// inside the range on both sides). The margin makes it the rule for values that are rounded
// or scaled afterwards.
bool fits_int64(double x);

// Whether an unsigned 64-bit number is also a signed one.
bool fits_int64(unsigned long long u);

// `x` with its fraction cut, when that whole number lies in the 64-bit range exactly
// (-2^63 up to, not including, 2^63); nothing for anything else, infinities and NaN included.
std::optional<long long> truncate_to_int64(double x);

// a + b, or false when the sum does not fit in 64 bits (then `out` is left as it was).
bool checked_add(long long a, long long b, long long& out);

// An exact sum of 64-bit whole numbers in 128 bits, for the sums that may leave the 64-bit range
// on the way (in standard C++: not every compiler has a 128-bit type).
class WideSum {
 public:
  WideSum& add(long long v) {
    const std::uint64_t low = low_ + static_cast<std::uint64_t>(v);
    high_ += sign_word(v) + (low < low_ ? 1 : 0);
    low_ = low;
    return *this;
  }
  WideSum& subtract(long long v) {
    const std::uint64_t low = low_ - static_cast<std::uint64_t>(v);
    high_ -= sign_word(v) + (low > low_ ? 1 : 0);
    low_ = low;
    return *this;
  }
  // -1, 0 or 1.
  int sign() const {
    if (high_ >> 63) return -1;
    return (high_ | low_) != 0 ? 1 : 0;
  }
  // The sum, when it lies in the 64-bit range.
  std::optional<long long> to_int64() const {
    if (high_ != sign_word(static_cast<long long>(low_))) return std::nullopt;
    return static_cast<long long>(low_);
  }
  // The double nearest the sum (ties to even), as a conversion from a 128-bit integer rounds.
  double to_double() const;

 private:
  // The high word of `v` widened to 128 bits: all ones for a negative number.
  static std::uint64_t sign_word(long long v) { return v < 0 ? ~std::uint64_t{0} : 0; }

  std::uint64_t high_ = 0, low_ = 0;  // two's complement, high word first
};

}  // namespace tolvo
