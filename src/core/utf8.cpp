#include "core/utf8.h"

namespace tolvo {

std::uint32_t next_code_point(std::string_view s, std::size_t& i, Utf8Errors errors) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // Allowed range of the second byte per lead byte (no overlong forms, no surrogates, nothing
  // above U+10FFFF); later bytes are always 80..BF.
  int len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  std::uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return REPLACEMENT_CHARACTER;
  }
  std::size_t k = 1;
  for (; k < static_cast<std::size_t>(len); ++k) {
    if (i + k >= s.size()) break;
    const unsigned char cc = byte(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) break;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (k == static_cast<std::size_t>(len)) {
    i += k;
    return cp;
  }
  // The continuation bytes of the broken start cannot begin a sequence, so stepping over one
  // byte makes each of them a replacement of its own.
  i += errors == Utf8Errors::ONE_PER_BYTE ? 1 : k;
  return REPLACEMENT_CHARACTER;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t start = i;
    if (next_code_point(s, i) == REPLACEMENT_CHARACTER) {
      // A literal U+FFFD (EF BF BD) is fine; a replacement is not.
      if (i - start != 3 || s.compare(start, 3, "\xEF\xBF\xBD") != 0) return false;
    }
  }
  return true;
}

std::string repair_utf8(std::string_view s, Utf8Errors errors) {
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    std::uint32_t cp = next_code_point(s, i, errors);
    if (cp == REPLACEMENT_CHARACTER)
      out += "\xEF\xBF\xBD";  // also right for a literal U+FFFD
    else
      out.append(s.data() + start, i - start);
  }
  return out;
}

std::string_view without_bom(std::string_view s) {
  return s.substr(0, 3) == "\xEF\xBB\xBF" ? s.substr(3) : s;
}

bool has_utf16_bom(std::string_view s) {
  return s.substr(0, 2) == "\xFF\xFE" || s.substr(0, 2) == "\xFE\xFF";
}

std::optional<std::string> utf8_from_utf16(std::string_view s) {
  if (!has_utf16_bom(s) || s.size() % 2 != 0) return std::nullopt;
  const bool big_endian = s[0] == '\xFE';
  auto unit = [&](std::size_t i) {
    const auto a = static_cast<unsigned char>(s[i]), b = static_cast<unsigned char>(s[i + 1]);
    return static_cast<std::uint32_t>(big_endian ? (a << 8) | b : (b << 8) | a);
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 2; i < s.size(); i += 2) {
    std::uint32_t cp = unit(i);
    if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;  // a low surrogate first
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 4 > s.size()) return std::nullopt;
      const std::uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    append_utf8(cp, out);
  }
  return out;
}

void append_utf8(std::uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string_view first_code_points(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next_code_point(s, i);
  return s.substr(0, i);
}

std::string cut_chars(std::string_view text, std::size_t n) {
  // A character starts at every byte that is not a UTF-8 continuation byte (10xxxxxx).
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (count == n) return std::string(text.substr(0, i));
      ++count;
    }
  }
  return std::string(text);
}

}  // namespace tolvo
