// JSON printed as the aggregation script prints it, so that tolvo-stats matches it byte for
// byte.

#include <cmath>
#include <string>

#include "core/record.h"
#include "logscan/claude_logs.h"

namespace tolvo {
namespace {

// Walks a JSON value recursively and appends it to one string, indented two spaces per level with
// each member or element on a line of its own. dump_script_json starts the walk at depth 0 and
// ends the text with one line feed. Containers are laid out here, while finite numbers and other
// scalars are left to encode_json.
void dump_value(const Json& v, int depth, std::string& out) {
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<std::size_t>(d) * 2, ' ');
  };
  if (v.is_object()) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out += '{';
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      encode_json_string(it.key(), out);
      out += ": ";
      dump_value(it.value(), depth + 1, out);
    }
    newline(depth);
    out += '}';
  } else if (v.is_array()) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out += ',';
      first = false;
      newline(depth + 1);
      dump_value(e, depth + 1, out);
    }
    newline(depth);
    out += ']';
  } else if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    // JSON has no spelling for these values, so they go out as the bare words Python's json module
    // writes.
    const double x = v.get<double>();
    out += std::isnan(x) ? "NaN" : (x > 0 ? "Infinity" : "-Infinity");
  } else {
    out += encode_json(v);
  }
}

}  // namespace

std::string dump_script_json(const Json& value) {
  std::string out;
  dump_value(value, 0, out);
  out += '\n';
  return out;
}

}  // namespace tolvo
