/*
 * Checks how doubles and sums are brought into a signed 64-bit integer at and next to the ends of
 * its range. The tests walk tables of inputs and expected results, in which an empty optional
 * stands for a value that does not fit. Range check, truncation and checked addition are tried one
 * call at a time, while a wide sum is first built up by adding and subtracting, then read three
 * ways.
 */
#include "core/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace tolvo {
namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
// Serves as an input alone: NaN compares unequal even to itself, so an expected value of NaN could
// not match.
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
constexpr long long MAX = std::numeric_limits<long long>::max();
constexpr long long MIN = std::numeric_limits<long long>::min();
// 2^63 is exact as a double but one more than MAX, which has no double of its own and would round
// up to this value.
constexpr double TWO_63 = 9223372036854775808.0;

TEST(Numbers, Int64FitsWithAMarginForDoublesAndExactlyForUnsigned) {
  const std::pair<double, bool> doubles[] = {
      {0.0, true},     {-0.5, true},          {9.1999e18, true}, {-9.1999e18, true},
      {9.2e18, false}, {-9.2e18, false},      {TWO_63, false},   {INF, false},
      {-INF, false},   {NOT_A_NUMBER, false}, {1e300, false},    {123456.789, true},
  };
  for (const auto& [x, fits] : doubles) EXPECT_EQ(fits_int64(x), fits) << x;

  EXPECT_TRUE(fits_int64(0ULL));
  EXPECT_TRUE(fits_int64(static_cast<unsigned long long>(MAX)));
  // The cast comes before the addition, so 2^63 is formed in unsigned arithmetic; MAX + 1 in long
  // long would overflow.
  EXPECT_FALSE(fits_int64(static_cast<unsigned long long>(MAX) + 1));
  EXPECT_FALSE(fits_int64(std::numeric_limits<unsigned long long>::max()));
}

TEST(Numbers, TruncationTakesTheWholeRangeExactly) {
  const std::pair<double, std::optional<long long>> cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {2.9, 2},
      {-2.9, -2},
      {9.2e18, 9200000000000000000LL},  // beyond the margin of fits_int64, still a whole number
      {-TWO_63, MIN},
      {-TWO_63 - 2048.0, std::nullopt},  // the next double below -2^63
      {TWO_63, std::nullopt},
      {9223372036854774784.0, 9223372036854774784LL},  // the largest double below 2^63
      {INF, std::nullopt},
      {-INF, std::nullopt},
      {NOT_A_NUMBER, std::nullopt},
  };
  for (const auto& [x, want] : cases) EXPECT_EQ(truncate_to_int64(x), want) << x;
}

TEST(Numbers, CheckedAddRefusesEveryOverflowAndLeavesTheTargetAlone) {
  struct Case {
    long long a, b;
    std::optional<long long> sum;
  } cases[] = {
      {1, 2, 3},
      {MAX, 0, MAX},
      {MAX - 1, 1, MAX},
      {MAX, 1, std::nullopt},
      {1, MAX, std::nullopt},
      {MIN, 0, MIN},
      {MIN + 1, -1, MIN},
      {MIN, -1, std::nullopt},
      {-1, MIN, std::nullopt},
      {MAX, MIN, -1},
      {MIN, MIN, std::nullopt},
      {MAX, MAX, std::nullopt},
  };
  for (const auto& c : cases) {
    // A marker that no row has as its sum: for MAX + 1 the call must return false and leave 42
    // here.
    long long out = 42;
    const bool ok = checked_add(c.a, c.b, out);
    EXPECT_EQ(ok, c.sum.has_value()) << c.a << " + " << c.b;
    EXPECT_EQ(out, c.sum.value_or(42)) << c.a << " + " << c.b;
  }
}

// Sums past the 64-bit range on the way, and their doubles: 2^64 + 2^11 + 1 lies just above the
// midpoint between two doubles (their step there is 2^12), so it must round up, not to even.
TEST(Numbers, WideSumsAreExactAndRoundOnceToADouble) {
  constexpr double TWO_64 = 18446744073709551616.0;
  struct Case {
    std::vector<long long> added, subtracted;
    int sign;
    std::optional<long long> whole;
    double nearest;
  };
  // The first sum passes MAX on the way and comes back to MAX - 4, so it still has a whole value.
  // MAX + MAX + 2050 is 2^64 + 2048, exactly the midpoint, and goes to the even neighbour 2^64;
  // with 2051 it goes up to 2^64 + 4096.
  const Case cases[] = {
      {{}, {}, 0, 0, 0.0},
      {{MAX, 1, -5}, {}, 1, MAX - 4, static_cast<double>(MAX - 4)},
      {{MAX, MAX}, {}, 1, std::nullopt, TWO_64},
      {{MIN, MIN}, {}, -1, std::nullopt, -TWO_64},
      {{MIN, MIN}, {MIN, MIN}, 0, 0, 0.0},
      {{MAX, MAX, MAX}, {}, 1, std::nullopt, 3 * TWO_63},
      {{MAX, MAX, 2051}, {}, 1, std::nullopt, TWO_64 + 4096},
      {{MAX, MAX, 2050}, {}, 1, std::nullopt, TWO_64},
      {{MIN, MIN}, {2049}, -1, std::nullopt, -(TWO_64 + 4096)},
      {{}, {MIN}, 1, std::nullopt, TWO_63},
      {{MAX}, {MIN}, 1, std::nullopt, TWO_64},
      {{MIN}, {MAX}, -1, std::nullopt, -TWO_64},
      {{MIN}, {-1}, -1, MIN + 1, static_cast<double>(MIN + 1)},
      {{-1}, {}, -1, -1, -1.0},
  };
  for (const auto& c : cases) {
    WideSum sum;
    std::string what;
    // The comma keeps both steps in the unbraced loop body, so the failure text lists the same
    // terms as the sum.
    for (long long v : c.added) sum.add(v), what += " +" + std::to_string(v);
    for (long long v : c.subtracted) sum.subtract(v), what += " -" + std::to_string(v);
    EXPECT_EQ(sum.sign(), c.sign) << what;
    EXPECT_EQ(sum.to_int64(), c.whole) << what;
    EXPECT_EQ(sum.to_double(), c.nearest) << what;
  }
}

}  // namespace
}  // namespace tolvo
