// The byte scans that run before any JSON parsing: line ends, the "may this be an assistant
// line" hint, and the escape check. The AVX2 and the portable versions must agree with plain
// definitions on every input, including the ends of buffers.

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "logscan/claude_logs_bytes.h"
#include "logscan/claude_logs_internal.h"
#include "logscan/claude_logs_lines.h"

namespace tolvo::claude_logs_internal {
namespace {

// Plain definitions.
std::size_t plain_line_end(const std::string& s, std::size_t from) {
  const std::size_t at = s.find_first_of("\r\n", from);
  return at == std::string::npos ? s.size() : at;
}

bool plain_may_be_assistant(const std::string& line) {
  if (line.find("\"assistant\"") != std::string::npos) return true;
  for (std::size_t at = line.find("\\u00"); at != std::string::npos;
       at = line.find("\\u00", at + 1))
    if (at + 6 <= line.size() && (line[at + 4] == '6' || line[at + 4] == '7')) return true;
  return false;
}

// The escapes of a JSON text as Python's json module accepts them: \" \\ \/ \b \f \n \r \t and
// \u with four hex digits. Raw control characters are the parser's to catch.
bool valid_json_escapes(std::string_view body) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\') continue;
    if (i + 1 >= body.size()) return false;
    const char c = body[i + 1];
    if (c == 'u') {
      if (i + 6 > body.size()) return false;
      for (std::size_t k = i + 2; k < i + 6; ++k)
        if (!std::isxdigit(static_cast<unsigned char>(body[k]))) return false;
      i += 5;
    } else if (std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos) {
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

const std::string MISLEADING =
    std::string("u0061\"assistant\"\n\\x\\u0061\r") + std::string(64, '\\');

std::string random_text(std::mt19937& rng, std::size_t n) {
  static const char* pieces[] = {
      "\"",         "a",       "\\",      "u",     "0",       "6",  "7",
      "1",          "b",       "f",       "x",     "\n",      "\r", "\"assistant\"",
      "\"assistan", "\\u0061", "\\u001b", "\\\\",  "\\\"",    "{",  "}",
      " ",          "ss",      "t\"",     "\\u00", "\xc3\xa9"};
  std::string s;
  while (s.size() < n) s += pieces[rng() % (sizeof pieces / sizeof *pieces)];
  return s;
}

// The standard C++ block check (what compilers without GCC's vector extension run) against its
// plain definition: every start of a candidate at each of the sixteen positions, the same with
// one byte off, and bytes that differ from a wanted one only in the top bit or are 0, which a
// word-at-a-time comparison gets wrong when a carry or borrow crosses into the next byte.
TEST(BlockCheck, StandardFormMatchesThePlainDefinitionAtEveryPosition) {
  auto plain = [](const std::string& b) {
    for (std::size_t k = 0; k < 16; ++k)
      if ((b[k] == '"' && b[k + 1] == 'a' && b[k + 10] == '"') || (b[k] == '\\' && b[k + 1] == 'u'))
        return true;
    return false;
  };
  const std::string fillers[] = {std::string(26, 'x'),    std::string(26, '\0'),
                                 std::string(26, '\xa2'), std::string(26, '\xff'),
                                 std::string(26, '\xdc'), std::string(26, '\x01')};
  const std::string starts[] = {"\"a\"", "\\u"};
  int checked = 0;
  for (const std::string& filler : fillers) {
    ASSERT_EQ(block_may_hold_candidate_standard(filler.data()), plain(filler));
    for (std::size_t k = 0; k < 16; ++k) {
      for (const std::string& start : starts) {
        std::string b = filler;
        b[k] = start[0];
        b[k + 1] = start[1];
        if (start.size() == 3) b[k + 10] = start[2];
        // Each byte of the candidate in turn off by the top bit, by one, or 0.
        for (std::size_t j = 0; j <= start.size(); ++j) {
          for (int change : {0x80, 1, -1, 0x100}) {
            std::string v = b;
            if (j < start.size()) {
              char& c = v[j == 2 ? k + 10 : k + j];
              c = change == 0x100
                      ? '\0'
                      : static_cast<char>(c ^ (change == 0x80 ? 0x80 : 0) ^ (change == 1 ? 1 : 0) ^
                                          (change == -1 ? 2 : 0));
            }
            ASSERT_EQ(block_may_hold_candidate_standard(v.data()), plain(v))
                << "position " << k << ", byte " << j << ", change " << change;
            ++checked;
          }
        }
      }
    }
  }
  // And random blocks of the bytes that matter.
  std::mt19937 rng(5);
  const char bytes[] = {'"', 'a', '\\', 'u', '\0', '\xa2', '\xe1', '\xdc', '\xf5', 'x'};
  for (int round = 0; round < 20000; ++round) {
    std::string b(26, ' ');
    for (char& c : b) c = bytes[rng() % sizeof bytes];
    ASSERT_EQ(block_may_hold_candidate_standard(b.data()), plain(b)) << round;
  }
  EXPECT_GT(checked, 0);
}

class ByteScans : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!use_byte_scans_for_testing(GetParam())) GTEST_SKIP() << "not on this processor";
  }
  void TearDown() override { use_byte_scans_for_testing(-1); }
};

TEST_P(ByteScans, LineEndsAndHintsMatchThePlainDefinitions) {
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    const std::string text = random_text(rng, rng() % 300);
    // Readable bytes after the end that would mislead a scan reading past it.
    const std::string buf = text + MISLEADING;
    std::size_t from = 0;
    while (from <= text.size()) {
      std::size_t hint = std::string::npos;
      const std::size_t end = find_line_end(buf.data(), from, text.size(), hint);
      ASSERT_EQ(end, plain_line_end(text, from)) << text;
      const std::string line = text.substr(from, end - from);
      const bool via_hint =
          hint != std::string::npos && may_be_assistant(buf.data() + hint, end - hint);
      ASSERT_EQ(via_hint, plain_may_be_assistant(line)) << line;
      ASSERT_EQ(may_be_assistant(line.data(), line.size()), plain_may_be_assistant(line)) << line;
      if (end == text.size()) break;
      from = end + 1;
    }
  }
}

TEST_P(ByteScans, EscapeCheckMatchesThePlainDefinition) {
  std::mt19937 rng(11);
  for (int round = 0; round < 5000; ++round) {
    const std::string text = random_text(rng, rng() % 200);
    const std::string buf = text + MISLEADING;
    bool saw_u = false;
    const bool ok = valid_line_escapes(buf.data(), text.size(), saw_u);
    ASSERT_EQ(ok, valid_json_escapes(text)) << text;
    if (ok) {
      // A \u escape is there when unescaping finds one: compare with a plain scan.
      bool plain_u = false;
      for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') continue;
        if (text[i + 1] == 'u') plain_u = true;
        i += text[i + 1] == 'u' ? 5 : 1;
      }
      ASSERT_EQ(saw_u, plain_u) << text;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, ByteScans, ::testing::Values(0, 1), [](const auto& info) {
  return std::string(info.param == 0 ? "Portable" : "Avx2");
});

// The texts read out of a line end at their closing quote, the first one after an even run of
// backslashes: escaped quotes and runs of backslashes in the texts and in the keys (a line with
// a \u escape compares its keys unescaped), each followed by a member whose text starts with a
// quote, so that a text ended too soon or too late reads wrong or fails the line.
TEST(LineParser, TextsEndAtTheirClosingQuoteWhateverTheBackslashesBeforeIt) {
  struct Case {
    std::string raw, text;
  };
  const std::vector<Case> cases = {
      {R"(plain)", "plain"},           {R"(a\"b)", "a\"b"},    {R"(a\\)", "a\\"},
      {R"(a\\\"b)", "a\\\"b"},         {R"(\\\\)", "\\\\"},    {R"(\"\")", "\"\""},
      {R"(x\\\\\"y\\)", "x\\\\\"y\\"}, {R"(\u0041\\)", "A\\"},
  };
  std::unique_ptr<LineBackend> backend = make_line_backend();
  for (const Case& c : cases) {
    for (const char* type_key : {R"("type")", R"("\u0074ype")"}) {
      const std::string line = R"({"k\\\"":"\"",)" + std::string(type_key) +
                               R"(:"assistant","sessionId":")" + c.raw +
                               R"(","x\\":"\"\\","cwd":")" + c.raw + R"(","y":"\""})";
      SCOPED_TRACE(line);
      std::string buf = line + std::string(64, '"');
      LineFacts f;
      bool error_utf8 = false;
      ASSERT_TRUE(backend->parse(buf.data(), line.size(), buf.size(), f, error_utf8));
      EXPECT_TRUE(f.assistant);
      EXPECT_EQ(f.session, Kind::TEXT);
      EXPECT_EQ(f.session_text, c.text);
      EXPECT_EQ(f.cwd_text, c.text);
    }
  }
}

// Log paths and working folders come apart at this system's separators: a project is named by
// the last part of its folder, and on Windows either slash ends a part.
TEST(LogPaths, SplitAtThisSystemsSeparators) {
  struct Case {
    std::string path, dirname, basename, project;
  };
  std::vector<Case> cases = {
      {"/home/u/proj", "/home/u", "proj", "proj"},
      {"/home/u/proj/", "/home/u/proj", "", "proj"},
      {"/", "/", "", ""},
      {"proj", "", "proj", "proj"},
  };
#ifdef _WIN32
  cases.push_back({"C:\\Users\\Jos\xc3\xa9\\proj", "C:\\Users\\Jos\xc3\xa9", "proj", "proj"});
  cases.push_back({"C:\\Users\\u/mixed\\proj\\", "C:\\Users\\u/mixed\\proj", "", "proj"});
  cases.push_back({"C:\\p\\-C-p-x\\s.jsonl", "C:\\p\\-C-p-x", "s.jsonl", "s.jsonl"});
#else
  cases.push_back({"/home/u/back\\slash", "/home/u", "back\\slash", "back\\slash"});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(path_dirname(c.path), c.dirname);
    EXPECT_EQ(path_basename(c.path), c.basename);
    EXPECT_EQ(cwd_project(c.path), c.project);
  }
}

}  // namespace
}  // namespace tolvo::claude_logs_internal
