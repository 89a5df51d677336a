/*
 * Pins the exact text that encode_json_string and encode_record produce, so a change of even one
 * byte fails here. Two tables drive parameterised suites, one for string escaping and one for
 * floating-point numbers, and each row runs as a test of its own. The single tests after them
 * cover whole records: member order, escaped keys, refused numbers and output that stays ASCII on
 * one line.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "core/record.h"

namespace tolvo {
namespace {

std::string encoded_string(const std::string& s) {
  std::string out;
  encode_json_string(s, out);
  return out;
}

// The input is a std::string, not a char pointer, so that a row can hold a NUL byte, given with an
// explicit length.
struct StringCase {
  const char* name;
  std::string input;
  std::string expected;  // including the quotes
  friend void PrintTo(const StringCase& c, std::ostream* os) { *os << c.name; }
};

class EncoderStrings : public ::testing::TestWithParam<StringCase> {};

TEST_P(EncoderStrings, EscapesToAsciiByteForByte) {
  const auto& c = GetParam();
  EXPECT_EQ(encoded_string(c.input), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EncoderStrings,
    ::testing::Values(
        StringCase{"printable_ascii_as_is", "Az09 ~!#$%&'()*+,-./:;<=>?@[]^_`{|}",
                   "\"Az09 ~!#$%&'()*+,-./:;<=>?@[]^_`{|}\""},
        StringCase{"quote_and_backslash", "say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
        StringCase{"short_escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        StringCase{"other_controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        StringCase{"del", "\x7f", R"("\u007f")"},
        StringCase{"latin_small_e_acute", "caf\xc3\xa9", R"("caf\u00e9")"},
        StringCase{"em_dash_lower_case_hex", "\xe2\x80\x94", R"("\u2014")"},
        StringCase{"last_bmp_code_point", "\xef\xbf\xbf", R"("\uffff")"},
        StringCase{"surrogate_pair", "\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
        StringCase{"highest_code_point", "\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
        StringCase{"stray_byte",
                   "a\xff"
                   "b",
                   R"("a\ufffdb")"},
        StringCase{"lone_continuation", "\x80", R"("\ufffd")"},
        StringCase{"overlong_slash_not_decoded", "\xc0\xaf", R"("\ufffd\ufffd")"},
        StringCase{"encoded_surrogate_not_passed_on", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        StringCase{"truncated_at_end", "x\xe2\x82", R"("x\ufffd\ufffd")"},
        StringCase{"beyond_unicode", "\xf5\x80\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"}),
    [](const auto& info) { return info.param.name; });

struct DoubleCase {
  double value;
  const char* expected;
  friend void PrintTo(const DoubleCase& c, std::ostream* os) { *os << c.expected; }
};

class EncoderDoubles : public ::testing::TestWithParam<DoubleCase> {};

TEST_P(EncoderDoubles, ShortestRoundTripWithFractionalPart) {
  const auto& c = GetParam();
  EXPECT_EQ(encode_record(Json(c.value)), c.expected);
}

// A whole value keeps its .0, which tells it from an integer in the text, and 0.1 + 0.2 needs all
// 17 digits to differ from 0.3.
INSTANTIATE_TEST_SUITE_P(Cases, EncoderDoubles,
                         ::testing::Values(DoubleCase{0.0, "0.0"}, DoubleCase{2.0, "2.0"},
                                           DoubleCase{1.5, "1.5"}, DoubleCase{60.4, "60.4"},
                                           DoubleCase{0.125, "0.125"}, DoubleCase{-0.5, "-0.5"},
                                           DoubleCase{3.142, "3.142"}, DoubleCase{0.001, "0.001"},
                                           DoubleCase{41.07, "41.07"}, DoubleCase{100.0, "100.0"},
                                           DoubleCase{800000.0, "800000.0"},
                                           DoubleCase{0.1 + 0.2, "0.30000000000000004"}));

TEST(Encoder, RecordIsCompactInInsertionOrderWithPlainIntegersAndBooleans) {
  Record r = Record::object();
  r["s"] = 42;
  r["ok"] = true;
  r["ge"] = false;
  r["c"] = 2.0;
  r["st"] = "active";
  r["evts"] = {"All clear", "New PR - awaiting review (total 3)"};
  r["tk"] = 1234567890123LL;
  r["a"] = -7;
  EXPECT_EQ(
      encode_record(r),
      R"({"s":42,"ok":true,"ge":false,"c":2.0,"st":"active",)"
      R"x("evts":["All clear","New PR - awaiting review (total 3)"],"tk":1234567890123,"a":-7})x");

  // Setting a present key keeps its place; removing one closes the gap.
  r["s"] = 43;
  r.erase("ge");
  // The first 27 characters end at the quote that opens the next key, enough to show c directly
  // after ok.
  EXPECT_EQ(encode_record(r).substr(0, 27), R"({"s":43,"ok":true,"c":2.0,")");
}

TEST(Encoder, KeysAreEscapedLikeValues) {
  Record r = Record::object();
  r["k\xc3\xa9"] = "v";
  EXPECT_EQ(encode_record(r), R"({"k\u00e9":"v"})");
}

TEST(Encoder, NonFiniteNumberIsRefused) {
  // JSON has no form for infinity or NaN.
  EXPECT_THROW(encode_record(Json(std::numeric_limits<double>::infinity())), std::exception);
  EXPECT_THROW(encode_record(Json(std::numeric_limits<double>::quiet_NaN())), std::exception);
}

TEST(Encoder, TextIsAsciiWithoutRawLineFeedAndLengthEqualsBytes) {
  Record r = Record::object();
  r["pj"] = "line\none \xe2\x80\x94 caf\xc3\xa9 \xf0\x9f\x98\x80";
  r["cpw"] = "\xe2\x80\x94";
  std::string text = encode_record(r);
  // Unsigned, because plain char may be signed: a byte from 0x80 up would then be negative and
  // pass the comparison.
  for (unsigned char ch : text) {
    EXPECT_LT(ch, 0x80);
    EXPECT_NE(ch, '\n');
  }
  EXPECT_EQ(Json::parse(text)["pj"], r["pj"]);  // reads back to the same text
}

}  // namespace
}  // namespace tolvo
