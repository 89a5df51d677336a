/*
 * Checks the reading of JSON from outside and the short quotes of bad input that go into messages.
 * parse_json() must refuse text nested too deeply with the same exception as other malformed text,
 * while json_excerpt() and excerpt() must turn values or text of any size into a bounded piece
 * with control characters escaped. The inputs run to millions of characters, so recursion or work
 * without a bound would show here.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/excerpt.h"
#include "core/json_input.h"

namespace tolvo {
namespace {

// The defaults give "[[1]]" for depth 2; with an opening of {"a": and a closing brace it is
// {"a":{"a":1}}.
std::string nested(std::size_t depth, const std::string& open = "[", const std::string& close = "]",
                   const std::string& inner = "1") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Depth is what counts, not the number of brackets: the two siblings of 200 inside one array reach
// 201, not 401, and brackets within a string add nothing, even after an escaped quote.
TEST(ParseJson, NestingBeyondTheCapIsMalformedWhateverTheBracketsHold) {
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"arrays at the cap", nested(MAX_JSON_DEPTH), true},
      {"arrays one past the cap", nested(MAX_JSON_DEPTH + 1), false},
      {"objects one past the cap", nested(MAX_JSON_DEPTH + 1, "{\"a\":", "}"), false},
      {"a member of a host's totals", "{\"cost_today\":" + nested(100'000) + "}", false},
      {"unclosed brackets far too deep", std::string(300'000, '['), false},
      {"a million levels of arrays", nested(1'000'000), false},
      {"a million levels of objects", nested(1'000'000, "{\"a\":", "}"), false},
      {"brackets inside a text", "[\"" + std::string(100'000, '[') + "\"]", true},
      {"escaped quote inside a text", "[\"\\\"" + std::string(1000, '{') + "\"]", true},
      {"siblings never add up", "[" + nested(200) + "," + nested(200) + "]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.accepted) {
      EXPECT_NO_THROW(parse_json(c.text));
    } else {
      EXPECT_THROW(parse_json(c.text), Json::parse_error);
    }
  }
  EXPECT_EQ(parse_json(R"({"b":[1,{"c":null}],"a":"x"})").dump(),
            R"({"b":[1,{"c":null}],"a":"x"})");
}

TEST(JsonExcerpt, QuotesAShortCutOfAnyValue) {
  Json wide = Json::array();
  for (int i = 0; i < 100'000; ++i) wide.push_back(i);
  struct Case {
    std::string name;
    Json value;
    std::string expected;
  } cases[] = {
      {"small value as JSON", Json::parse(R"({"a":[1,"x"]})"), R"({"a":[1,"x"]})"},
      {"text with its quotes", "abc", "\"abc\""},
      {"long text cut", std::string(20'000'000, 'x'), "\"" + std::string(119, 'x') + "…"},
      {"long array cut", wide,
       "[0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,"
       "26,27,28,29,30,31,32,33,34,35,36,37,38,39,40,41,42,…"},
      {"deep value cut", Json::parse(nested(MAX_JSON_DEPTH)), std::string(120, '[') + "…"},
      {"control characters stay escaped", "a\x1b[2Jb", "\"a\\u001b[2Jb\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cut falls after 120 characters of the JSON text, with the ellipsis on top. For the long
    // string that is the opening quote and 119 letters, so the closing quote is lost.
    EXPECT_EQ(json_excerpt(c.value), c.expected);
  }
}

TEST(Excerpt, OneBoundedLineWithoutControlCharacters) {
  // The text holding a NUL is built with its length, 7, as a plain C string would end at the NUL.
  // The C1 text is split into two literals because the hex escape would otherwise swallow the 2
  // after it.
  struct Case {
    std::string name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"plain text unchanged", "Permission denied (publickey).", "Permission denied (publickey)."},
      {"escape sequences", "\x1b]0;title\x07\x1b[31mred", "\\x1b]0;title\\x07\\x1b[31mred"},
      {"NUL, DEL and line breaks", std::string("a\0b\x7f\r\nc", 7), "a\\x00b\\x7f\\x0d\\x0ac"},
      {"C1 controls",
       "x\xc2\x9b"
       "2Jy",
       "x\\x9b2Jy"},
      {"ill-formed UTF-8", "a\xff\xc3", "a\xef\xbf\xbd\xef\xbf\xbd"},
      {"non-ASCII kept", "caf\xc3\xa9 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
      {"long text cut with an ellipsis", std::string(5'000'000, 'e'),
       std::string(EXCERPT_CHARS, 'e') + "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(excerpt(c.text), c.expected);
  }
  EXPECT_EQ(excerpt("abcdef", 3), "abc…");
  EXPECT_EQ(excerpt("abc", 3), "abc");
  // With the third argument set, line feeds and CR LF pairs stay, but a carriage return on its own
  // is still escaped.
  EXPECT_EQ(excerpt("one\r\ntwo\nthree\rx\x1b", EXCERPT_CHARS, true),
            "one\r\ntwo\nthree\\x0dx\\x1b");
}

}  // namespace
}  // namespace tolvo
