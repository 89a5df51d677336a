#include "core/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tolvo {
namespace {

const std::string R = "\xEF\xBF\xBD";

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The two rules give the same text for well-formed input and differ in how many U+FFFD a
// broken sequence becomes: one for its longest valid start, or one for each of its bytes.
TEST(Utf8Repair, InvalidSequencesBecomeReplacementCharacters) {
  struct Case {
    std::string bytes, per_sequence, per_byte;
  } cases[] = {
      {"", "", ""},
      {"ghp_abc", "ghp_abc", "ghp_abc"},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80",
       "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80"},
      {R, R, R},  // a literal U+FFFD stays one
      {"a\xFF"
       "b",
       "a" + R + "b", "a" + R + "b"},
      {"\xC3", R, R},                       // cut short at the end
      {"\xE2\x80z", R + "z", R + R + "z"},  // the byte that broke the sequence is read afresh
      {"\xF0\x9F\x98", R, R + R + R},       // a four-byte start without its last byte
      {"\xF0\x9F\x98\xC3\xA9", R + "\xC3\xA9", R + R + R + "\xC3\xA9"},
      {"\xC0\xAF", R + R, R + R},                          // overlong: C0 never starts a sequence
      {"\xE0\x80\xAF", R + R + R, R + R + R},              // overlong three-byte form
      {"\xED\xA0\x80", R + R + R, R + R + R},              // surrogate
      {"\xF4\x90\x80\x80", R + R + R + R, R + R + R + R},  // above U+10FFFF
      {"\x80\x80", R + R, R + R},                          // continuation bytes alone
      {"\xF8\x88\x80\x80\x80", R + R + R + R + R, R + R + R + R + R},
      {"\xEF\xBB\xBF"
       "a",
       "\xEF\xBB\xBF"
       "a",
       "\xEF\xBB\xBF"
       "a"},  // a byte order mark is text to both
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.bytes));
    EXPECT_EQ(hex(repair_utf8(c.bytes)), hex(c.per_sequence));
    EXPECT_EQ(hex(repair_utf8(c.bytes, Utf8Errors::ONE_PER_BYTE)), hex(c.per_byte));
    EXPECT_TRUE(is_valid_utf8(repair_utf8(c.bytes)));
  }
}

TEST(Utf8Repair, WithoutBomDropsOnlyALeadingMark) {
  EXPECT_EQ(without_bom("\xEF\xBB\xBF"
                        "abc"),
            "abc");
  EXPECT_EQ(without_bom("\xEF\xBB\xBF\xEF\xBB\xBF"), "\xEF\xBB\xBF");
  EXPECT_EQ(without_bom("a\xEF\xBB\xBF"), "a\xEF\xBB\xBF");
  EXPECT_EQ(without_bom("\xEF\xBB"), "\xEF\xBB");
  EXPECT_EQ(without_bom(""), "");
}

TEST(Utf8Repair, ValidityAgreesWithTheDecoder) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain", true},
      {"\xC2\x80\xDF\xBF", true},                  // U+0080, U+07FF
      {"\xE0\xA0\x80\xED\x9F\xBF", true},          // U+0800, U+D7FF
      {"\xEE\x80\x80\xEF\xBF\xBF", true},          // U+E000, U+FFFF
      {"\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},  // U+10000, U+10FFFF
      {R, true},
      {"\xC1\xBF", false},
      {"\xED\xA0\x80", false},
      {"\xF4\x90\x80\x80", false},
      {"abc\xE2\x82", false},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(is_valid_utf8(bytes), valid) << hex(bytes);
}

TEST(Utf8Decode, CodePointsAndHowFarEachRuleMoves) {
  struct Step {
    std::uint32_t cp;
    std::size_t per_sequence_end, per_byte_end;
  };
  const std::string s = "A\xC3\xA9\xF0\x9F\x98\xE2\x82\xAC";  // A, é, a broken start, €
  const std::vector<std::pair<std::size_t, Step>> at = {
      {0, {'A', 1, 1}},
      {1, {0xE9, 3, 3}},
      {3, {REPLACEMENT_CHARACTER, 6, 4}},
      {4, {REPLACEMENT_CHARACTER, 5, 5}},
      {6, {0x20AC, 9, 9}},
  };
  for (const auto& [start, step] : at) {
    std::size_t a = start, b = start;
    EXPECT_EQ(next_code_point(s, a), step.cp) << start;
    EXPECT_EQ(next_code_point(s, b, Utf8Errors::ONE_PER_BYTE), step.cp) << start;
    EXPECT_EQ(a, step.per_sequence_end) << start;
    EXPECT_EQ(b, step.per_byte_end) << start;
  }
}

// UTF-16 with its byte order mark, as Windows tools save text: both byte orders, characters of
// every UTF-8 length and a surrogate pair; and what is not UTF-16 (no mark, a UTF-8 mark, an odd
// length, surrogates without their partner).
TEST(Utf16, ConvertsMarkedTextAndRefusesWhatIsNotWellFormed) {
  // "{é東😀}" as UTF-16 code units, little-endian.
  const std::string le("\xFF\xFE{\0\xE9\0\x71\x67\x3D\xD8\x00\xDE}\0", 14);
  std::string be = "\xFE\xFF";
  for (std::size_t i = 2; i < le.size(); i += 2) be += std::string{le[i + 1], le[i]};
  const std::string expected = "{\xC3\xA9\xE6\x9D\xB1\xF0\x9F\x98\x80}";
  EXPECT_TRUE(has_utf16_bom(le));
  EXPECT_TRUE(has_utf16_bom(be));
  EXPECT_EQ(utf8_from_utf16(le), expected);
  EXPECT_EQ(utf8_from_utf16(be), expected);
  EXPECT_EQ(utf8_from_utf16("\xFF\xFE"), "");
  const std::string refused[] = {
      "{}",                                                // no mark
      "\xEF\xBB\xBF{}",                                    // UTF-8's mark
      std::string("\xFF\xFE{\0}", 5),                      // odd length
      std::string("\xFF\xFE\x3D\xD8", 4),                  // high surrogate at the end
      std::string("\xFF\xFE\x3D\xD8{\0", 6),               // high surrogate, then no low one
      std::string("\xFF\xFE\x00\xDE{\0", 6),               // low surrogate first
      std::string("\xFF\xFE\x3D\xD8\x3D\xD8\x00\xDE", 8),  // two high ones
  };
  for (const std::string& bytes : refused) {
    EXPECT_EQ(utf8_from_utf16(bytes), std::nullopt) << hex(bytes);
  }
  EXPECT_FALSE(has_utf16_bom("{}"));
  EXPECT_FALSE(has_utf16_bom("\xFF"));
}

TEST(Utf8Encode, EveryLengthRoundTrips) {
  for (std::uint32_t cp : {0x00u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string out;
    append_utf8(cp, out);
    std::size_t i = 0;
    EXPECT_EQ(next_code_point(out, i), cp) << cp;
    EXPECT_EQ(i, out.size()) << cp;
  }
}

TEST(Utf8Text, FirstCodePointsCountsCharactersNotBytes) {
  const std::string s = "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80!";
  EXPECT_EQ(first_code_points(s, 0), "");
  EXPECT_EQ(first_code_points(s, 3), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(first_code_points(s, 5), "\xC3\xA9t\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(first_code_points(s, 99), s);
  EXPECT_EQ(first_code_points("\xF0\x9F\x98z", 1), "\xF0\x9F\x98");  // a broken start is one
}

TEST(Utf8Text, CutCharsCountsCharactersNotBytes) {
  EXPECT_EQ(cut_chars("abc", 5), "abc");
  EXPECT_EQ(cut_chars("abc", 2), "ab");
  EXPECT_EQ(cut_chars("", 0), "");
  // é (2 bytes), 😀 (4 bytes), — (3 bytes)
  EXPECT_EQ(cut_chars("\xc3\xa9\xf0\x9f\x98\x80\xe2\x80\x94x", 3),
            "\xc3\xa9\xf0\x9f\x98\x80\xe2\x80\x94");
  EXPECT_EQ(cut_chars("\xc3\xa9\xf0\x9f\x98\x80\xe2\x80\x94x", 1), "\xc3\xa9");
  // A stray continuation byte stays with the character before it, where the decoder's cut
  // counts it as a character of its own.
  EXPECT_EQ(cut_chars("a\x80"
                      "b",
                      1),
            "a\x80");
  EXPECT_EQ(first_code_points("a\x80"
                              "b",
                              1),
            "a");
}

}  // namespace
}  // namespace tolvo
