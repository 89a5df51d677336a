/*
 * Quotes JSON values briefly for messages, refuses text nested too deep before the parser builds a
 * value, and reads members with fallbacks. json_excerpt lets dump_until gather a bounded amount of
 * JSON text, which excerpt() then cuts and escapes. The str_or, bool_or and double_or readers look
 * a key up through member() and judge it with truthy(), but differ in which values fall back.
 */
#include "core/json.h"

#include <cmath>
#include <stdexcept>

#include "core/excerpt.h"
#include "core/json_input.h"
#include "core/numbers.h"
#include "core/utf8.h"

namespace tolvo {
namespace {

// Appends the JSON text of `v` to `out`, giving up once `out` is longer than `limit` bytes.
void dump_until(const Json& v, std::string& out, std::size_t limit, std::size_t depth) {
  if (out.size() > limit) return;
  if (depth > MAX_JSON_DEPTH) {
    out += "…";
    return;
  }
  if (v.is_array() || v.is_object()) {
    out += v.is_array() ? '[' : '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end() && out.size() <= limit; ++it) {
      if (!first) out += ',';
      first = false;
      if (v.is_object()) {
        // A key goes through the string branch below, which quotes and escapes it. It adds no
        // nesting, so the depth stays the same.
        dump_until(Json(std::string(first_code_points(it.key(), limit))), out, limit, depth);
        out += ':';
      }
      dump_until(it.value(), out, limit, depth + 1);
    }
    out += v.is_array() ? ']' : '}';
  } else if (v.is_string()) {
    // Cut before escaping, so a huge string costs no more than `limit` code points. By default
    // dump() would throw on ill-formed UTF-8; the replace handler prevents that.
    const Json cut(std::string(first_code_points(v.get_ref<const std::string&>(), limit)));
    out += cut.dump(-1, ' ', false, Json::error_handler_t::replace);
  } else {
    out += v.dump();
  }
}

}  // namespace

std::string json_excerpt(const Json& value, std::size_t max_chars) {
  std::string text;
  // A character takes at most 6 bytes of JSON text (\u001b), so this is always enough to show.
  dump_until(value, text, 6 * max_chars + 8, 0);
  // For 120 characters the limit is 728 bytes. Text that ran past it holds more than 120
  // characters, at 4 bytes each at most, so excerpt() still marks the cut.
  return excerpt(text, max_chars);
}

Json parse_json(std::string_view text) {
  // One pass over the bytes, brackets inside texts not counted. Brackets that do not balance are
  // the parser's to report; only the depth is judged here.
  std::size_t depth = 0;
  bool in_text = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_text) {
      // The character after a backslash is skipped, so an escaped quote does not end the text and
      // a bracket behind it stays uncounted.
      if (c == '\\')
        ++i;
      else if (c == '"')
        in_text = false;
    } else if (c == '"') {
      in_text = true;
    } else if (c == '[' || c == '{') {
      // 256 open brackets pass and the 257th throws, with its position counted from 1.
      if (++depth > MAX_JSON_DEPTH) {
        throw Json::parse_error::create(101, i + 1,
                                        "syntax error while parsing value - nesting deeper than " +
                                            std::to_string(MAX_JSON_DEPTH) + " levels",
                                        nullptr);
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth is unsigned: without the test for zero, a stray closing bracket would wrap it to
      // a huge value.
      --depth;
    }
  }
  return Json::parse(text);
}

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<long long>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<unsigned long long>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    default:
      return false;
  }
}

const Json* member(const Json& obj, const std::string& key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  // The pointer reaches into `obj`; adding or erasing members may move them and leave it dangling.
  return it == obj.end() ? nullptr : &*it;
}

std::string str_or(const Json& obj, const std::string& key, const std::string& fallback) {
  const Json* v = member(obj, key);
  if (v && v->is_string() && truthy(*v)) return v->get<std::string>();
  return fallback;
}

bool bool_or(const Json& obj, const std::string& key, bool fallback) {
  const Json* v = member(obj, key);
  // Only a missing or null member falls back: a present 0 or "" yields false even when the
  // fallback is true.
  if (!v || v->is_null()) return fallback;
  return truthy(*v);
}

double double_or(const Json& obj, const std::string& key, double fallback) {
  const Json* v = member(obj, key);
  if (v && v->is_number() && truthy(*v)) return v->get<double>();
  return fallback;
}

long long to_int(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<long long>();
  if (value.is_number_unsigned()) return static_cast<long long>(value.get<unsigned long long>());
  if (value.is_number_float()) {
    double d = value.get<double>();
    // Outside the 64-bit range a cast would be undefined; such a setting is no whole number.
    if (!fits_int64(d)) {
      throw std::invalid_argument("cannot convert float to integer");
    }
    return static_cast<long long>(std::trunc(d));
  }
  throw std::invalid_argument("not a number: " + json_excerpt(value));
}

std::string strip(const std::string& text) {
  const char* ws = " \t\n\r\f\v";
  auto begin = text.find_first_not_of(ws);
  if (begin == std::string::npos) return "";
  auto end = text.find_last_not_of(ws);
  return text.substr(begin, end - begin + 1);
}

}  // namespace tolvo
