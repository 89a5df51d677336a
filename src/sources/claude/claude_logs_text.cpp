/*
 * Decodes UTF-8, JSON strings and numbers, path text and local calendar times for the log scan.
 * The text half rests on one decoder that consumes at least one byte per call and gives U+FFFD for
 * malformed bytes; validation, repair, truncation and white-space tests all step with it. JSON
 * strings take two passes: the escape check has to accept a body before the unescaper may run on
 * it, since the latter reads past each backslash without a bounds check. The time half turns dates
 * into day counts by integer arithmetic and finds local instants by probing localtime_r.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "sources/claude/claude_logs_internal.h"

namespace tolvo::claude_logs_internal {

// Needs i < s.size(). A malformed sequence is consumed only up to the byte that breaks it, so that
// byte is decoded afresh: E2 82 41 gives one U+FFFD for two bytes, then 'A'.
std::uint32_t next_code_point(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  // Allowed range of the second byte per lead byte; later bytes are always 80..BF.
  int len = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  std::uint32_t cp = 0;
  // C0 and C1 could only begin overlong forms, so they fall to the last branch together with stray
  // continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F;
    // Below A0 the character would fit in two bytes; after ED, anything above 9F would be a
    // surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07;
    // Below 90 the character would fit in three bytes; after F4, anything above 8F would pass
    // U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return 0xFFFD;
  }
  std::size_t k = 1;
  for (; k < static_cast<std::size_t>(len); ++k) {
    if (i + k >= s.size()) break;
    const unsigned char cc = byte(i + k);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (cc < l || cc > h) break;
    cp = (cp << 6) | (cc & 0x3F);
  }
  i += k;
  return k == static_cast<std::size_t>(len) ? cp : 0xFFFD;
}

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t start = i;
    // The length alone does not settle it: a cut-off character such as F0 90 80 also consumes
    // three bytes.
    if (next_code_point(s, i) == 0xFFFD) {
      // A literal U+FFFD (EF BF BD) is fine; a replacement is not.
      if (i - start != 3 || s.compare(start, 3, "\xEF\xBF\xBD") != 0) return false;
    }
  }
  return true;
}

// Expects a code point that is not a surrogate and is at most U+10FFFF; nothing is checked here.
// U+20AC becomes E2 82 AC.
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

// The result can be longer than the input, as a single bad byte becomes three.
std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    std::uint32_t cp = next_code_point(s, i);
    // A literal U+FFFD also lands here and comes out unchanged.
    if (cp == 0xFFFD)
      out += "\xEF\xBF\xBD";
    else
      out.append(s.data() + start, i - start);
  }
  return out;
}

// Cuts between characters, never inside one; a malformed run counts as one. The view points into
// the caller's text.
std::string_view first_code_points(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) next_code_point(s, i);
  return s.substr(0, i);
}

namespace {
bool is_space_cp(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x20) || cp == 0x85 || cp == 0xA0 ||
         cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
         cp == 0x202F || cp == 0x205F || cp == 0x3000;
}
}  // namespace

// Gives the byte length of the white space at i, or 0 when there is none. Needs i < s.size().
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
    // The character must end exactly at `end`: for a space followed by a stray 80, the space is
    // one byte long but two were stepped back, so the answer is 0.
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

// Leaves `out` untouched on failure.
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

// Steps over whole escapes, so the second backslash of an escaped pair is not taken for the start
// of another. Unpaired surrogates pass; the unescaper replaces them.
bool valid_json_escapes(std::string_view body) {
  std::size_t i = body.find('\\');
  while (i != std::string_view::npos) {
    if (i + 1 >= body.size()) return false;
    switch (body[i + 1]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        i += 2;
        break;
      case 'u': {
        std::uint32_t v;
        if (!read_hex4(body, i + 2, v)) return false;
        i += 6;
        break;
      }
      default:
        return false;
    }
    i = body.find('\\', i);
  }
  return true;
}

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
            append_utf8(0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00), out);
            i += 6;
          } else {
            // Only the high half has been consumed, so whatever follows is still decoded on its
            // own.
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

// Checks the grammar, not the range. "01" fails because the scan stops after the zero, short of
// the end.
bool is_json_number(std::string_view t) {
  std::size_t i = 0, n = t.size();
  auto digit = [&](std::size_t k) { return k < n && t[k] >= '0' && t[k] <= '9'; };
  if (i < n && t[i] == '-') ++i;
  if (!digit(i)) return false;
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

namespace {
bool is_sep(char c) {
#ifdef _WIN32
  return c == '/' || c == '\\';
#else
  return c == '/';
#endif
}
}  // namespace

// "/home/me/app/" gives "app"; an empty path or a bare "/" gives empty text, for which the scan
// can fall back to the log's folder.
std::string cwd_project(std::string_view cwd) {
  std::size_t e = cwd.size();
  while (e > 0 && is_sep(cwd[e - 1])) --e;
  std::size_t b = e;
  while (b > 0 && !is_sep(cwd[b - 1])) --b;
  return std::string(first_code_points(cwd.substr(b, e - b), 24));
}

std::string_view path_dirname(std::string_view p) {
  std::size_t i = p.rfind('/');
  std::string_view head = i == std::string_view::npos ? std::string_view() : p.substr(0, i + 1);
  // A head made of slashes alone is kept, so "/a" gives "/" while "a//b" gives "a".
  if (!head.empty() && head.find_first_not_of('/') != std::string_view::npos) {
    while (!head.empty() && head.back() == '/') head.remove_suffix(1);
  }
  return head;
}

std::string_view path_basename(std::string_view p) {
  std::size_t i = p.rfind('/');
  return i == std::string_view::npos ? p : p.substr(i + 1);
}

// Days since 1970-01-01. Years are counted from March, which puts the leap day last: 1970-01-01 is
// taken as year 1969, era 4, day 135080 of the era, and 584388 + 135080 - 719468 = 0.
long long days_from_civil(long long y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Shifting negative years by 399 makes the division round down, which keeps yoe within 0..399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

namespace {
long long utc_seconds(long long y, int mo, int d, int h, int mi, int s) {
  return days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
         h * 3600LL + mi * 60LL + s;
}

// The wall-clock reading at instant u, expressed as if it were UTC.
bool local_reading(long long u, long long& out) {
  std::time_t t = static_cast<std::time_t>(u);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return false;
  long long year = tm.tm_year + 1900LL;
  if (year < 1 || year > 9999) return false;
  out = utc_seconds(year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return true;
}
}  // namespace

bool local_to_seconds(int year, int month, int day, int hour, int minute, int second,
                      long long& out) {
  // Solve t = local(u) for u; the same probing CPython uses, so ambiguous and skipped local
  // times resolve to the same instant in both implementations.
  const long long t = utc_seconds(year, month, day, hour, minute, second);
  long long lt, t1, t2, b;
  if (!local_reading(t, lt)) return false;
  const long long a = lt - t;
  const long long u1 = t - a;
  if (!local_reading(u1, t1)) return false;
  if (t1 == t) {
    // u1 fits, but if the clocks went back within the last day an earlier instant may show the
    // same reading. The offset of a day before yields that candidate, which wins if it fits.
    const long long probe = u1 - 24 * 3600;
    if (!local_reading(probe, lt)) return false;
    b = lt - probe;
    if (a == b) {
      out = u1;
      return true;
    }
  } else {
    b = t1 - u1;
  }
  const long long u2 = t - b;
  if (!local_reading(u2, t2)) return false;
  if (t2 == t) {
    out = u2;
  } else if (t1 == t) {
    out = u1;
  } else {
    // Say 02:30 is skipped as the offset goes from +1 to +2 hours: u1 is 00:30 UTC, u2 is 01:30
    // UTC, and the later one reads 03:30, past the gap.
    out = std::max(u1, u2);  // in the gap
  }
  return true;
}

double local_midnight(double now) {
  // Rounding down matters before 1970: -0.5 belongs to second -1, not 0.
  std::time_t t = static_cast<std::time_t>(std::floor(now));
  std::tm tm{};
  long long secs = 0;
  if (!localtime_r(&t, &tm) ||
      !local_to_seconds(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 0, 0, 0, secs)) {
    // Out of the calendar's range: the UTC day.
    return std::floor(now / 86400.0) * 86400.0;
  }
  return static_cast<double>(secs);
}

double micros_to_seconds(long long micros) {
  constexpr long long kExact = 1LL << 53;
  // Up to 2^53 the integer converts exactly, so the division is the only rounding.
  if (micros >= -kExact && micros <= kExact) return static_cast<double>(micros) / 1e6;
  // Both operands exact is no longer true: let the decimal reader round once.
  char buf[48];
  // Negating in unsigned arithmetic keeps the most negative value from overflowing.
  unsigned long long mag = micros < 0 ? 0ULL - static_cast<unsigned long long>(micros)
                                      : static_cast<unsigned long long>(micros);
  std::snprintf(buf, sizeof buf, "%s%llu.%06llu", micros < 0 ? "-" : "", mag / 1000000ULL,
                mag % 1000000ULL);
  return std::strtod(buf, nullptr);
}

}  // namespace tolvo::claude_logs_internal
