/*
 * Cuts text to max_chars decoded characters and escapes control characters. The limit counts
 * input, so one escaped character takes four in the output.
 */
#include "core/excerpt.h"

#include <cstdint>

#include "core/utf8.h"

namespace tolvo {

std::string excerpt(std::string_view text, std::size_t max_chars, bool keep_line_breaks) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < max_chars; ++count) {
    const std::size_t at = i;
    const std::uint32_t cp = next_code_point(text, i);
    // A carriage return counts as a line break only directly before a newline; alone it becomes
    // \x0d.
    const bool line_break =
        cp == '\n' || (cp == '\r' && at + 1 < text.size() && text[at + 1] == '\n');
    if (keep_line_breaks && line_break) {
      out += static_cast<char>(cp);
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      out += "\\x";
      out += hex[cp >> 4];
      out += hex[cp & 0xF];
    } else {
      append_utf8(cp, out);
    }
  }
  if (i < text.size()) out += "…";
  return out;
}

}  // namespace tolvo
