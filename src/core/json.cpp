#include "core/json.h"

#include <cmath>
#include <stdexcept>

#include "core/numbers.h"

namespace tolvo {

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
  return it == obj.end() ? nullptr : &*it;
}

std::string str_or(const Json& obj, const std::string& key, const std::string& fallback) {
  const Json* v = member(obj, key);
  if (v && v->is_string() && truthy(*v)) return v->get<std::string>();
  return fallback;
}

bool bool_or(const Json& obj, const std::string& key, bool fallback) {
  const Json* v = member(obj, key);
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
  throw std::invalid_argument("not a number: " + value.dump());
}

std::string strip(const std::string& text) {
  const char* ws = " \t\n\r\f\v";
  auto begin = text.find_first_not_of(ws);
  if (begin == std::string::npos) return "";
  auto end = text.find_last_not_of(ws);
  return text.substr(begin, end - begin + 1);
}

}  // namespace tolvo
