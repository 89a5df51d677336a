// The shared reader of outside JSON and the quoting of outside text in log lines, on arbitrary
// bytes wrapped in as many as 400,000 levels of brackets (the first two bytes choose how many,
// the third whether arrays or objects). Checks: parse_json either refuses the text with nlohmann's
// exception or gives a value no deeper than MAX_JSON_DEPTH; the excerpt of the value, of the
// bytes and of a 403 answer carrying them is short and holds no control character.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/excerpt.h"
#include "core/json_input.h"
#include "fuzz_support.h"
#include "sources/github/github_api.h"

namespace {

using tolvo::Json;
using tolvo::fuzz::check;

std::size_t depth_of(const Json& v) {
  std::size_t deepest = 0;
  if (v.is_array() || v.is_object())
    for (const auto& e : v) deepest = std::max(deepest, depth_of(e));
  return v.is_array() || v.is_object() ? deepest + 1 : 0;
}

bool printable(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return false;
  return text.find("\xc2\x80") == std::string::npos;  // spot check of the C1 range
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tolvo::fuzz::quiet_stdout();
  std::size_t levels = 0;
  bool objects = false;
  if (size >= 3) {
    levels = (static_cast<std::size_t>(data[0]) << 8 | data[1]) * 6;  // up to 393,210
    objects = data[2] & 1;
    data += 3;
    size -= 3;
  }
  const std::string inner = tolvo::fuzz::text_of(data, size);
  std::string text;
  text.reserve(inner.size() + levels * 6);
  for (std::size_t i = 0; i < levels; ++i) text += objects ? "{\"k\":" : "[";
  text += inner;
  for (std::size_t i = 0; i < levels; ++i) text += objects ? '}' : ']';

  check(tolvo::excerpt(text).size() <= tolvo::EXCERPT_CHARS * 4 + 3, "excerpt is bounded");
  check(printable(tolvo::excerpt(text)), "excerpt holds no control character");

  Json value;
  try {
    value = tolvo::parse_json(text);
  } catch (const Json::exception&) {
    return 0;
  }
  check(depth_of(value) <= tolvo::MAX_JSON_DEPTH, "accepted nesting within the cap");
  const std::string quoted = tolvo::json_excerpt(value);
  check(quoted.size() <= 120 * 4 + 3 && printable(quoted), "value excerpt short and printable");

  tolvo::HttpResponse forbidden{403, {}, "{\"message\":" + text + "}"};
  try {
    const auto failure = tolvo::github_api::status_failure(forbidden);
    check(failure && failure->size() <= 17 + 120 * 4 + 3 && printable(*failure),
          "403 text short and printable");
  } catch (const Json::exception&) {
  }
  return 0;
}
