#pragma once

// JSON as the daemon uses it: objects keep their member order (settings, credentials, records,
// API bodies), plus the few value tests that every reader of settings and answers needs.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace tolvo {

using Json = nlohmann::ordered_json;

// The truth value of a JSON value: null, false, 0, 0.0, "" and empty containers are false.
bool truthy(const Json& value);

// Member `key` of `obj`, or nullptr when `obj` is not an object or has no such member.
const Json* member(const Json& obj, const std::string& key);

// Member `key` when it is truthy, else the fallback ("absent, zero, false, empty or null
// take the fallback").
std::string str_or(const Json& obj, const std::string& key, const std::string& fallback);
bool bool_or(const Json& obj, const std::string& key, bool fallback);
double double_or(const Json& obj, const std::string& key, double fallback);

// A number converted to a whole number by cutting toward zero (55.9 → 55); bools count as 0/1.
// Throws std::invalid_argument for anything that is not a number.
long long to_int(const Json& value);

// Text with white space stripped at both ends.
std::string strip(const std::string& text);

}  // namespace tolvo
