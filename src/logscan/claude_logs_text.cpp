/*
 * Works on UTF-8 text a byte range at a time: measures and trims Unicode white space, decodes the
 * escapes of a JSON string, checks JSON number syntax and cuts paths at their separators. Trimming
 * rests on one test, space_at, which space_before also uses to confirm a candidate found by
 * stepping backwards. No state is kept between calls. The trimming and the dirname and basename
 * cuts return views into their argument, so the caller's text must outlive the result.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "logscan/claude_logs_internal.h"
#include "platform_base/path_text.h"

namespace tolvo::claude_logs_internal {

namespace {
// Wider than C's isspace in the default locale: 0x1C to 0x1F count too, while the zero-width space
// 0x200B does not.
bool is_space_cp(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}
}  // namespace

// Gives the byte length of the white space at i, or 0 when there is none: U+3000, stored as E3 80
// 80, gives 3.
std::size_t space_at(std::string_view s, std::size_t i) {
  std::size_t j = i;
  std::uint32_t cp = next_code_point(s, j);
  if (cp == 0xFFFD) return 0;
  return is_space_cp(cp) ? j - i : 0;
}

std::size_t space_before(std::string_view s, std::size_t end) {
  // White space is at most three bytes long and starts with a lead byte, so a candidate
  // start never lies inside another character.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    std::size_t start = end - len;
    unsigned char c = static_cast<unsigned char>(s[start]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: look further back
    // The character must end exactly at `end`: for a blank followed by a stray 0x80, len is 2 but
    // space_at gives 1, so nothing is taken.
    return space_at(s, start) == len ? len : 0;
  }
  return 0;
}

std::string_view strip_space(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e) {
    std::size_t n = space_at(s.substr(0, e), b);
    if (n == 0) break;
    b += n;
  }
  while (e > b) {
    std::size_t n = space_before(s, e);
    if (n == 0 || e - n < b) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes `out` only when all four digits are valid; otherwise the caller's value stays.
bool read_hex4(std::string_view s, std::size_t at, std::uint32_t& out) {
  if (at + 4 > s.size()) return false;
  std::uint32_t v = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    int h = hex_value(s[at + k]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<std::uint32_t>(h);
  }
  out = v;
  return true;
}
}  // namespace

// Takes the text between the quotes; a character must follow every backslash, since it is read
// without a bounds check.
std::string unescape_json_string(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    std::size_t bs = body.find('\\', i);
    if (bs == std::string_view::npos) {
      out.append(body.substr(i));
      break;
    }
    out.append(body.substr(i, bs - i));
    char e = body[bs + 1];
    i = bs + 2;
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        std::uint32_t v = 0;
        read_hex4(body, i, v);
        i += 4;
        if (v >= 0xD800 && v <= 0xDBFF) {
          std::uint32_t lo = 0;
          if (i + 6 <= body.size() && body[i] == '\\' && body[i + 1] == 'u' &&
              read_hex4(body, i + 2, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            append_utf8(0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00), out);
            i += 6;
          } else {
            // Only the first escape is consumed here, so whatever follows the lone high half is
            // decoded on its own.
            append_utf8(0xFFFD, out);
          }
        } else if (v >= 0xDC00 && v <= 0xDFFF) {
          append_utf8(0xFFFD, out);
        } else {
          append_utf8(v, out);
        }
        break;
      }
      default:
        out += e;
        break;  // " \ /
    }
  }
  return out;
}

bool is_json_number(std::string_view t) {
  std::size_t i = 0, n = t.size();
  auto digit = [&](std::size_t k) { return k < n && t[k] >= '0' && t[k] <= '9'; };
  if (i < n && t[i] == '-') ++i;
  if (!digit(i)) return false;
  // A leading zero ends the integer part, so "01" stops at index 1 and fails the final length
  // test.
  if (t[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digit(i)) return false;
    while (digit(i)) ++i;
  }
  return i == n;
}

// Trailing separators are skipped first, so "/home/app/" gives "app"; a path of separators alone
// gives an empty name.
std::string cwd_project(std::string_view cwd) {
  std::size_t e = cwd.size();
  while (e > 0 && is_path_separator(cwd[e - 1])) --e;
  std::size_t b = e;
  while (b > 0 && !is_path_separator(cwd[b - 1])) --b;
  return std::string(first_code_points(cwd.substr(b, e - b), 24));
}

std::string_view path_dirname(std::string_view p) {
  std::size_t i = p.find_last_of(PATH_SEPARATORS);
  std::string_view head = i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1);
  // A head made only of separators is kept, so "/a" gives "/", while "/a//b" gives "/a".
  if (!head.empty() && head.find_first_not_of(PATH_SEPARATORS) != std::string_view::npos) {
    while (!head.empty() && is_path_separator(head.back())) head.remove_suffix(1);
  }
  return head;
}

// Unlike cwd_project, a trailing separator leaves an empty name: "a/b/" gives "".
std::string_view path_basename(std::string_view p) {
  std::size_t i = p.find_last_of(PATH_SEPARATORS);
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

}  // namespace tolvo::claude_logs_internal
