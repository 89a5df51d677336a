/*
 * Serialises a record to compact JSON in printable ASCII, appending to one string as it walks the
 * value tree. encode_record starts the walk, encode_value recurses through objects and arrays in
 * iteration order, and keys and texts alike go through encode_json_string. A value that cannot be
 * written throws out of the whole walk, so the caller of encode_record never receives partial
 * text.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "core/record.h"
#include "core/utf8.h"

namespace tolvo {
namespace {

void append_u_escape(std::uint32_t unit, std::string& out) {
  static const char* hex = "0123456789abcdef";
  out += "\\u";
  out += hex[(unit >> 12) & 0xF];
  out += hex[(unit >> 8) & 0xF];
  out += hex[(unit >> 4) & 0xF];
  out += hex[unit & 0xF];
}

// Shortest round-trip digits, laid out as Python's repr does: plain decimal for exponents
// from -4 to 15, scientific notation outside, and always a fractional part.
void encode_double(double d, std::string& out) {
  // JSON has no spelling for NaN or infinity, and the parsing below relies on an exponent being
  // there.
  if (!std::isfinite(d)) throw std::invalid_argument("record value is not a finite number");
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // e.g. "-1.2345e+02"
  std::string sign;
  // The sign is set aside so that only digits are laid out; negative zero keeps it and becomes
  // "-0.0".
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  auto epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits = sci.substr(0, epos);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  std::string text;
  // exp is the power of ten of the first digit. 1.2e-04 gives "0.00012", 1.5e+03 is padded to
  // "1500.0", and 1.2345e+02 is split after exp + 1 digits into "123.45".
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      text = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
      text = digits + std::string(exp + 1 - digits.size(), '0') + ".0";
    } else {
      text = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
    }
  } else {
    // No ".0" is added here: 1e16 becomes "1e+16", which the exponent already marks as a double.
    text = digits.substr(0, 1);
    if (digits.size() > 1) text += "." + digits.substr(1);
    char e[16];
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    text += e;
  }
  out += sign + text;
}

void encode_value(const Json& v, std::string& out) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        encode_json_string(it.key(), out);
        out += ':';
        encode_value(it.value(), out);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        encode_value(e, out);
      }
      out += ']';
      break;
    }
    case Json::value_t::string:
      encode_json_string(v.get_ref<const std::string&>(), out);
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<long long>());
      break;
    // Kept apart from the signed case because values above the long long maximum would not fit
    // there.
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<unsigned long long>());
      break;
    case Json::value_t::number_float:
      encode_double(v.get<double>(), out);
      break;
    case Json::value_t::null:
      out += "null";
      break;
    // Reached by nlohmann's binary and discarded values, which have no JSON form.
    default:
      throw std::invalid_argument("record value of unsupported type");
  }
}

}  // namespace

void encode_json_string(const std::string& text, std::string& out) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    // Ill-formed text is sent with one U+FFFD per byte that cannot be read.
    std::uint32_t cp = next_code_point(text, i, Utf8Errors::ONE_PER_BYTE);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (cp >= 0x20 && cp <= 0x7E) {
      out += static_cast<char>(cp);
    } else if (cp <= 0xFFFF) {
      append_u_escape(cp, out);
    } else {
      std::uint32_t v = cp - 0x10000;
      append_u_escape(0xD800 + (v >> 10), out);
      append_u_escape(0xDC00 + (v & 0x3FF), out);
    }
  }
  out += '"';
}

std::string encode_record(const Record& record) {
  std::string out;
  out.reserve(1024);
  encode_value(record, out);
  return out;
}

}  // namespace tolvo
