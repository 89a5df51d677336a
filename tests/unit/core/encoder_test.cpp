/*
 * Pins down the exact text that records and JSON values are encoded to, and the way back through
 * record_from_json. Strings and doubles run as tables of cases; whole records are compared with
 * literal text, so a change in key order, spacing or number format fails here. The RecordKeys
 * tests walk RECORD_KEYS itself, so a new row is checked without a new case, apart from the fixed
 * number of demo places.
 */
#include <gtest/gtest.h>

#include <gmock/gmock.h>

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/record.h"
#include "core/record_keys.h"

namespace tolvo {
namespace {

std::string encoded_string(const std::string& s) {
  std::string out;
  encode_json_string(s, out);
  return out;
}

struct StringCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores and must
  // be unique in the table.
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
  EXPECT_EQ(encode_json(Json(c.value)), c.expected);
  Record r;
  r.cost_week = c.value;
  EXPECT_EQ(encode_record(r), std::string(R"({"cw":)") + c.expected + "}");
}

INSTANTIATE_TEST_SUITE_P(Cases, EncoderDoubles,
                         ::testing::Values(DoubleCase{0.0, "0.0"}, DoubleCase{2.0, "2.0"},
                                           DoubleCase{1.5, "1.5"}, DoubleCase{60.4, "60.4"},
                                           DoubleCase{0.125, "0.125"}, DoubleCase{-0.5, "-0.5"},
                                           DoubleCase{3.142, "3.142"}, DoubleCase{0.001, "0.001"},
                                           DoubleCase{41.07, "41.07"}, DoubleCase{100.0, "100.0"},
                                           DoubleCase{800000.0, "800000.0"},
                                           DoubleCase{0.1 + 0.2, "0.30000000000000004"}));

TEST(Encoder, RecordIsCompactInTableOrderWithPlainIntegersAndBooleans) {
  // Set in another order than the wire's: the table decides.
  Record r;
  r.tokens_today = 1234567890123LL;
  r.events = {"All clear", "New PR - awaiting review (total 3)"};
  r.session_status = "active";
  r.cost_today = 2.0;
  r.github_present = false;
  r.usage_ok = true;
  r.session_percent = 42;
  r.ci_failing = -7;
  EXPECT_EQ(encode_record(r),
            R"({"s":42,"st":"active","ok":true,"c":2.0,"tk":1234567890123,"ge":false,"cif":-7,)"
            R"x("evts":["All clear","New PR - awaiting review (total 3)"]})x");

  // Setting a present member keeps its place; removing one closes the gap.
  r.session_percent = 43;
  r.session_status.reset();
  // The first 27 characters reach the quote that opens the next key, enough to show that "st" went
  // together with its comma.
  EXPECT_EQ(encode_record(r).substr(0, 27), R"({"s":43,"ok":true,"c":2.0,")");
  // Unset members leave no trace, not even a null.
  EXPECT_EQ(encode_record(Record{}), "{}");
}

// The keys are added as z, ké, a, so a sorted object would fail. Unlike a record, plain JSON may
// carry null.
TEST(Encoder, JsonKeysAreEscapedLikeValuesAndKeepTheirOrder) {
  Json j = Json::object();
  j["z"] = 1;
  j["k\xc3\xa9"] = "v";
  j["a"] = Json::array({"x", 2.0, nullptr});
  EXPECT_EQ(encode_json(j), R"({"z":1,"k\u00e9":"v","a":["x",2.0,null]})");
}

// JSON has no notation for infinity or NaN. The encoder must throw rather than write text that a
// reader would reject, both for a bare value and for a record member.
TEST(Encoder, NonFiniteNumberIsRefused) {
  for (double bad :
       {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
        std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(encode_json(Json(bad)), std::invalid_argument);
    Record r;
    r.credits_percent = bad;
    EXPECT_THROW(encode_record(r), std::invalid_argument);
  }
}

TEST(Encoder, TextIsAsciiWithoutRawLineFeedAndLengthEqualsBytes) {
  Record r;
  r.project = "line\none \xe2\x80\x94 caf\xc3\xa9 \xf0\x9f\x98\x80";
  r.copilot_last_active = "\xe2\x80\x94";
  std::string text = encode_record(r);
  // The unsigned type matters: as a signed char, a byte such as 0xC3 would be negative and pass
  // the check below.
  for (unsigned char ch : text) {
    EXPECT_LT(ch, 0x80);
    EXPECT_NE(ch, '\n');
  }
  EXPECT_EQ(Json::parse(text)["pj"], *r.project);  // reads back to the same text
  // Comparing whole records also shows that members left unset stay unset after the round trip.
  EXPECT_EQ(record_from_json(Json::parse(text)), r);
}

// A JSON object with every key of the table, each holding a value of its kind that no other
// key holds, so a row that points at another key's member shows.
Json every_key() {
  Json j = Json::object();
  long long n = 0;
  for (const RecordKey& row : RECORD_KEYS) {
    // The row number makes the value: row 5 would give 5, 5.5, false, "t5" or ["e5","f"],
    // depending on the member's type.
    ++n;
    std::visit(
        [&](auto member) {
          using T = typename std::remove_reference_t<decltype(Record{}.*member)>::value_type;
          if constexpr (std::is_same_v<T, long long>) j[row.key] = n;
          if constexpr (std::is_same_v<T, double>) j[row.key] = n + 0.5;
          if constexpr (std::is_same_v<T, bool>) j[row.key] = n % 2 == 0;
          if constexpr (std::is_same_v<T, std::string>) j[row.key] = "t" + std::to_string(n);
          if constexpr (std::is_same_v<T, std::vector<std::string>>)
            j[row.key] = Json::array({"e" + std::to_string(n), "f"});
        },
        row.member);
  }
  return j;
}

TEST(RecordKeys, EveryKeyHasItsOwnMemberAndGoesOutInTableOrder) {
  // If two rows shared a member, the later one would overwrite the earlier one's value on the way
  // in, and the earlier key would come out with the wrong number or text.
  const Json all = every_key();
  const Record r = record_from_json(all);
  // Back out again, value for value and in the table's order: no two rows share a member.
  EXPECT_EQ(record_json(r).dump(), all.dump());
  // The record encoder and the general JSON encoder must give the same bytes for the same content.
  EXPECT_EQ(encode_record(r), encode_json(all));

  std::set<std::string> keys;
  for (const RecordKey& row : RECORD_KEYS) {
    const std::string key = row.key;
    EXPECT_TRUE(keys.insert(key).second) << key << " twice";
    // A key is one to four lower-case ASCII letters.
    EXPECT_TRUE(!key.empty() && key.size() <= 4 && std::all_of(key.begin(), key.end(), [](char c) {
      return c >= 'a' && c <= 'z';
    })) << key;
  }
}

TEST(RecordKeys, TheDemoOrderPutsItsKeysByPlaceAndTheRestAfterInWireOrder) {
  Record r;
  r.apps = "usage";         // demo place 33
  r.brightness = 100;       // demo place 24, wire after every Copilot key
  r.credits_percent = 1.5;  // demo place 34
  r.credits_used = 3;       // demo place 30
  r.ci_present = false;     // not in the demo record
  r.session_percent = 1;    // first in both
  // The same record in both orders: "br" moves from behind the "cp" keys to second place because
  // its demo place, 24, is lower than 30, 33 and 34. "cie" has no demo place and goes last.
  EXPECT_EQ(encode_record(r), R"({"s":1,"cie":false,"cpp":1.5,"cpu":3,"br":100,"apps":"usage"})");
  EXPECT_EQ(encode_record(r, RecordOrder::DEMO),
            R"({"s":1,"br":100,"cpu":3,"apps":"usage","cpp":1.5,"cie":false})");

  std::set<int> places;
  // A row whose demo value is not above zero has no place in the demo order and is skipped here.
  for (const RecordKey& row : RECORD_KEYS) {
    if (row.demo > 0) {
      EXPECT_TRUE(places.insert(row.demo).second) << row.key;
    }
  }
  // With 36 different places, all above zero and the highest 36, the places must be exactly 1 to
  // 36, with no gap. Adding a demo key means raising both numbers.
  EXPECT_EQ(places.size(), 36u);
  EXPECT_EQ(*places.rbegin(), 36);
}

TEST(RecordKeys, AJsonRecordOfTheWrongKindIsRefused) {
  // The large number is 2^64 - 1, which fits an unsigned 64-bit integer but not the signed long
  // long of the member. Taken over without a range check, it could turn into -1.
  const char* bad[] = {
      R"({"x":1})",                     // no such key
      R"({"s":1.5})",                   // a whole number only
      R"({"s":"1"})",                   //
      R"({"tk":null})",                 // a record never carries null
      R"({"s":18446744073709551615})",  // beyond 64 bits
      R"({"ok":1})",                    // a truth value only
      R"({"evts":"a"})",                // a list of texts
      R"({"evts":["a",1]})",
      R"([1])",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    // Every text here is well-formed JSON, so the refusal has to come from record_from_json and
    // not from the parser.
    EXPECT_THROW(record_from_json(Json::parse(text)), std::invalid_argument);
  }
  // A double key takes a whole number as a double.
  const Record r = record_from_json(Json::parse(R"({"cpp":50})"));
  EXPECT_EQ(encode_record(r), R"({"cpp":50.0})");
}

TEST(RecordKeys, AddMembersSetsWhatTheOtherSetsAndKeepsTheRest) {
  Record into = record_from_json(Json::parse(R"({"s":1,"cp":false,"cpw":"old"})"));
  const Record more = record_from_json(Json::parse(R"({"cp":true,"cpr":true,"br":10})"));
  // "cp" is in both and takes the new value, "s" and "cpw" are missing from the second record and
  // stay, and "cpr" and "br" are added. The result still goes out in table order.
  add_members(into, more);
  EXPECT_EQ(encode_record(into), R"({"s":1,"cp":true,"cpw":"old","cpr":true,"br":10})");
}

}  // namespace
}  // namespace tolvo
