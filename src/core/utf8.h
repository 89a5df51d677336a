#pragma once

// UTF-8 text from bytes that may not be UTF-8. Two replacement rules are in use, and callers
// pick the one their peer applies:
//   ONE_PER_SEQUENCE  one U+FFFD for the longest valid start of a broken sequence, the byte
//                     that broke it read afresh (Unicode's recommended practice; Python's
//                     "replace" error handler, so the log scan agrees with the shipped script).
//   ONE_PER_BYTE      one U+FFFD for every byte of such a start (what Qt's UTF-8 decoder
//                     gives, and what the record encoder has always sent).
// Both agree on well-formed text, which passes unchanged.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvo {

inline constexpr std::uint32_t REPLACEMENT_CHARACTER = 0xFFFD;

enum class Utf8Errors { ONE_PER_SEQUENCE, ONE_PER_BYTE };

// Decodes the code point at s[i] and moves i past it. An ill-formed sequence decodes to
// U+FFFD and moves i past as much of it as `errors` says (at least one byte).
std::uint32_t next_code_point(std::string_view s, std::size_t& i,
                              Utf8Errors errors = Utf8Errors::ONE_PER_SEQUENCE);

// True when s is well-formed UTF-8 (a literal U+FFFD included).
bool is_valid_utf8(std::string_view s);

// s with every ill-formed sequence replaced by U+FFFD: well-formed UTF-8.
std::string repair_utf8(std::string_view s, Utf8Errors errors = Utf8Errors::ONE_PER_SEQUENCE);

// s without a leading byte order mark (EF BB BF), which a UTF-8 decoder such as Qt's drops.
std::string_view without_bom(std::string_view s);

// Whether s starts with a UTF-16 byte order mark: FF FE (little-endian) or FE FF (big-endian).
bool has_utf16_bom(std::string_view s);

// The UTF-8 form of UTF-16 text that starts with its byte order mark, the mark dropped; nothing
// when s has no such mark or is not well-formed UTF-16 (an odd number of bytes, a surrogate
// without its partner).
std::optional<std::string> utf8_from_utf16(std::string_view s);

// Appends the UTF-8 form of a code point (below U+110000).
void append_utf8(std::uint32_t cp, std::string& out);

// The first `n` code points of s (ill-formed sequences count as the decoder reads them).
std::string_view first_code_points(std::string_view s, std::size_t n);

// The first `n` characters of s, a character starting at every byte that is not a continuation
// byte (10xxxxxx): unlike first_code_points, a stray continuation byte stays with the character
// before it. The cut the GitHub texts of the record and its log lines have always had.
std::string cut_chars(std::string_view text, std::size_t n);

}  // namespace tolvo
