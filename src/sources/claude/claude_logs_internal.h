#pragma once

// Pieces shared by the log scan's translation units. Everything here mirrors what the
// aggregation script gets from Python for free (text decoding with replacement, str.strip(),
// the json module's string rules), so both implementations agree byte for byte.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvo::claude_logs_internal {

// Decodes one code point of UTF-8 at s[i] and advances i. An ill-formed sequence decodes to
// U+FFFD and consumes its maximal valid prefix (at least one byte), as Python's "replace"
// error handler does.
std::uint32_t next_code_point(std::string_view s, std::size_t& i);

// True when s is well-formed UTF-8.
bool is_valid_utf8(std::string_view s);

// s decoded with replacement and encoded again: well-formed UTF-8.
std::string repair_utf8(std::string_view s);

void append_utf8(std::uint32_t cp, std::string& out);

// The first `n` code points of well-formed UTF-8 text.
std::string_view first_code_points(std::string_view s, std::size_t n);

// Length in bytes of a white-space character (as Python's str.isspace() sees it) that starts at
// s[i], or 0. `back` variant: of one that ends just before s[end].
std::size_t space_at(std::string_view s, std::size_t i);
std::size_t space_before(std::string_view s, std::size_t end);

// s without leading and trailing white space.
std::string_view strip_space(std::string_view s);

// Checks the escapes of a JSON string body (the text between its quotes) as Python's json module
// does: \" \\ \/ \b \f \n \r \t and \u with four hex digits. Raw control characters are caught
// earlier by the JSON parser.
bool valid_json_escapes(std::string_view body);

// Unescapes a JSON string body whose escapes are valid. A surrogate escape that does not form a
// pair becomes U+FFFD (Python keeps it as a lone surrogate; the script replaces it the same way).
std::string unescape_json_string(std::string_view body);

// True when `token` is a JSON number (Python json's grammar:
// -?(0|[1-9]\d*)(\.\d+)?([eE][-+]?\d+)?).
bool is_json_number(std::string_view token);

// Last component of a working directory, trailing separators ignored, cut to 24 characters.
std::string cwd_project(std::string_view cwd);

// Python's posixpath.dirname / basename.
std::string_view path_dirname(std::string_view p);
std::string_view path_basename(std::string_view p);

// Seconds since the epoch of a local date and time, resolved as CPython's datetime does for a
// naive value with fold=0 (in a gap the later reading, in an overlap the earlier one). Returns
// false when the C library cannot convert it.
bool local_to_seconds(int year, int month, int day, int hour, int minute, int second,
                      long long& out);

// Local midnight that starts the local day containing `now`.
double local_midnight(double now);

// Exact microseconds → the nearest double of seconds.
double micros_to_seconds(long long micros);

// Days from 1970-01-01 to a proleptic Gregorian date.
long long days_from_civil(long long y, unsigned m, unsigned d);

}  // namespace tolvo::claude_logs_internal
