/*
 * Turns a record into compact ASCII JSON text and turns parsed JSON back into a record.
 * RECORD_KEYS drives the record functions: each row pairs a key with a pointer to a member, and
 * std::visit on that pointer picks the encode_member or read_member overload for the member's
 * type. Loose Json values go through encode_value instead, and both paths share encode_json_string
 * and encode_double, so texts and doubles look the same on either. Refusals are
 * std::invalid_argument, thrown for a non-finite double, an unsupported JSON type, an unknown key
 * or a value of the wrong type.
 */
#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <stdexcept>

#include "core/record.h"
#include "core/record_keys.h"
#include "core/utf8.h"

namespace tolvo {
namespace {

// Writes the low 16 bits only, so a code point above U+FFFF must be split into two surrogates by
// the caller.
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
  // JSON has no NaN or infinity, and the exponent search below relies on the "e" that only a
  // finite number is sure to have.
  if (!std::isfinite(d)) throw std::invalid_argument("record value is not a finite number");
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // e.g. "-1.2345e+02"
  std::string sign;
  // The sign is set aside so the digit arithmetic sees only digits. Negative zero keeps its sign
  // this way and comes out as "-0.0".
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  auto epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  std::string digits = sci.substr(0, epos);
  // With the point gone, digits times 10^(exp + 1 - digit count) is the value: "1.2345" with exp 2
  // becomes "12345", and the branches below only decide where the point goes back.
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  std::string text;
  if (exp >= -4 && exp < 16) {
    if (exp < 0) {
      // 0.00012 has digits "12" and exp -4, so three zeros follow the point: "0.00012".
      text = "0." + std::string(static_cast<std::size_t>(-exp - 1), '0') + digits;
    } else if (static_cast<std::size_t>(exp) + 1 >= digits.size()) {
      // Whole numbers are padded to exp + 1 digits: 1200 has digits "12" and exp 3, giving
      // "1200.0". The ".0" is what makes a reader take the number as a double rather than an
      // integer.
      text = digits + std::string(exp + 1 - digits.size(), '0') + ".0";
    } else {
      // The first exp + 1 digits are the whole part: "12345" with exp 2 gives "123.45".
      text = digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
    }
  } else {
    text = digits.substr(0, 1);
    if (digits.size() > 1) text += "." + digits.substr(1);
    char e[16];
    // The exponent has a sign and at least two digits: 1e16 is written "1e+16" and 0.00001
    // "1e-05".
    std::snprintf(e, sizeof e, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    text += e;
  }
  out += sign + text;
}

// Recurses once per nesting level, so stack use grows with the depth of the value. Text already
// appended stays in out if a nested value throws.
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
    // Kept apart from the signed case because a value above LLONG_MAX would turn negative if read
    // as long long.
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<unsigned long long>());
      break;
    case Json::value_t::number_float:
      encode_double(v.get<double>(), out);
      break;
    case Json::value_t::null:
      out += "null";
      break;
    default:
      throw std::invalid_argument("record value of unsupported type");
  }
}

void encode_member(long long v, std::string& out) {
  out += std::to_string(v);
}
void encode_member(double v, std::string& out) {
  encode_double(v, out);
}
void encode_member(bool v, std::string& out) {
  out += v ? "true" : "false";
}
void encode_member(const std::string& v, std::string& out) {
  encode_json_string(v, out);
}
void encode_member(const std::vector<std::string>& v, std::string& out) {
  out += '[';
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += ',';
    encode_json_string(v[i], out);
  }
  out += ']';
}

// Row indices of the key table in the demo record's order: its keys by their place, then any
// other key in wire order.
const std::array<std::size_t, RECORD_KEYS.size()>& demo_order() {
  // Built on the first call and reused afterwards. The indices start in wire order and the sort is
  // stable, so rows that share a place keep that order.
  static const auto order = [] {
    std::array<std::size_t, RECORD_KEYS.size()> out{};
    std::iota(out.begin(), out.end(), std::size_t{0});
    auto place = [](std::size_t i) {
      const int demo = RECORD_KEYS[i].demo;
      // Rows without a positive demo place all get the table size plus one, which puts them behind
      // places 1 up to the table size.
      return demo > 0 ? demo : static_cast<int>(RECORD_KEYS.size()) + 1;
    };
    std::stable_sort(out.begin(), out.end(),
                     [&](std::size_t a, std::size_t b) { return place(a) < place(b); });
    return out;
  }();
  return order;
}

void read_member(const std::string& key, const Json& v, std::optional<long long>& out) {
  // nlohmann counts unsigned numbers as integers too, so the second test is needed:
  // 9223372036854775808 would otherwise wrap to a negative number.
  if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<unsigned long long>() > LLONG_MAX))
    throw std::invalid_argument("record key " + key + ": not a whole number");
  out = v.get<long long>();
}
void read_member(const std::string& key, const Json& v, std::optional<double>& out) {
  // Whole numbers are accepted as well, so 3 reads as 3.0 and is encoded again as "3.0".
  if (!v.is_number()) throw std::invalid_argument("record key " + key + ": not a number");
  out = v.get<double>();
}
void read_member(const std::string& key, const Json& v, std::optional<bool>& out) {
  if (!v.is_boolean()) throw std::invalid_argument("record key " + key + ": not a truth value");
  out = v.get<bool>();
}
void read_member(const std::string& key, const Json& v, std::optional<std::string>& out) {
  if (!v.is_string()) throw std::invalid_argument("record key " + key + ": not a text");
  out = v.get<std::string>();
}
void read_member(const std::string& key, const Json& v,
                 std::optional<std::vector<std::string>>& out) {
  if (!v.is_array()) throw std::invalid_argument("record key " + key + ": not a list");
  // Collected in a local list first, so out is untouched when a later element is refused.
  std::vector<std::string> texts;
  for (const Json& e : v) {
    if (!e.is_string()) throw std::invalid_argument("record key " + key + ": not a list of texts");
    texts.push_back(e.get<std::string>());
  }
  out = std::move(texts);
}

}  // namespace

void encode_json_string(const std::string& text, std::string& out) {
  out += '"';
  std::size_t i = 0;
  // next_code_point moves i forward; nothing else in the loop does. Each continue in the switch
  // goes on to the next code point and skips the general output below.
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
    // DEL (0x7F) falls outside this range and is escaped, like the control characters without a
    // short form.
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

std::string encode_json(const Json& value) {
  std::string out;
  encode_value(value, out);
  return out;
}

std::string encode_record(const Record& record, RecordOrder order) {
  std::string out;
  out.reserve(1024);
  out += '{';
  bool first = true;
  auto write = [&](const RecordKey& row) {
    std::visit(
        [&](auto member) {
          const auto& value = record.*member;
          // Tests presence, not truth: false, 0 and an empty text are still written. Returning
          // before first is cleared keeps a skipped member from leaving a stray comma, and a
          // record with no members gives "{}".
          if (!value) return;
          if (!first) out += ',';
          first = false;
          out += '"';
          out += row.key;  // keys are plain ASCII letters
          out += "\":";
          encode_member(*value, out);
        },
        row.member);
  };
  if (order == RecordOrder::DEMO) {
    for (std::size_t i : demo_order()) write(RECORD_KEYS[i]);
  } else {
    for (const RecordKey& row : RECORD_KEYS) write(row);
  }
  out += '}';
  return out;
}

Json record_json(const Record& record) {
  Json out = Json::object();
  for (const RecordKey& row : RECORD_KEYS) {
    std::visit(
        [&](auto member) {
          if (const auto& value = record.*member) out[row.key] = *value;
        },
        row.member);
  }
  return out;
}

// Any refused key or value aborts the whole read, so a caller never gets a partly filled record. A
// null is refused as a wrong type; an absent member is expressed by leaving its key out.
Record record_from_json(const Json& object) {
  if (!object.is_object()) throw std::invalid_argument("a record is a JSON object");
  Record out;
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    const Json& value = it.value();
    const auto row = std::find_if(RECORD_KEYS.begin(), RECORD_KEYS.end(),
                                  [&](const RecordKey& r) { return key == r.key; });
    if (row == RECORD_KEYS.end()) throw std::invalid_argument("not a record key: " + key);
    std::visit([&](auto member) { read_member(key, value, out.*member); }, row->member);
  }
  return out;
}

// Members present in more replace those in into, and absent ones leave into as it was. A merge can
// therefore overwrite a member, even with false or an empty list, but cannot clear one.
void add_members(Record& into, const Record& more) {
  for (const RecordKey& row : RECORD_KEYS) {
    std::visit(
        [&](auto member) {
          if (more.*member) into.*member = more.*member;
        },
        row.member);
  }
}

}  // namespace tolvo
