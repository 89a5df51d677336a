#pragma once

// JSON taken from outside (settings and credentials files, answer bodies, a remote host's totals)
// and outside values quoted back in error texts. The session log scan reads its lines with a
// parser of its own and holds them to the same MAX_JSON_DEPTH.

#include <cstddef>
#include <string>
#include <string_view>

#include "core/json.h"

namespace tolvo {

// The deepest nesting of arrays and objects taken from outside. Real documents stay below ten
// levels; the cap is what keeps the recursive copy, compare and serialise of a parsed value
// within a thread's stack, which is 1 MB on Windows and 512 kB on macOS.
inline constexpr std::size_t MAX_JSON_DEPTH = 256;

// Json::parse for text from outside: nesting deeper than MAX_JSON_DEPTH is refused with the
// Json::parse_error that any other malformed text gives, before a value is built.
Json parse_json(std::string_view text);

// A value as JSON text for an error or log line: at most `max_chars` characters of it with
// "…" when cut, control characters escaped as excerpt() does. Only about as much of the value
// is written as is shown, however large or deep it is.
std::string json_excerpt(const Json& value, std::size_t max_chars = 120);

}  // namespace tolvo
