#pragma once

// The device record: an ordered map from short ASCII keys to integers, doubles, booleans,
// strings or one list of strings. Insertion order is wire order; a key with nothing to report
// is left out, never null.

#include <string>

#include "core/json.h"

namespace tolvo {

using Record = Json;

// Compact one-line JSON, pure ASCII (lower-case \u escapes, DEL included, surrogate pairs
// beyond U+FFFF), doubles in shortest round-trip form always with a fractional part.
std::string encode_record(const Record& record);

// Appends the JSON form of one string to `out`, escaped as the record encoder does.
void encode_json_string(const std::string& text, std::string& out);

}  // namespace tolvo
