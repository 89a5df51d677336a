#pragma once

// The device record: an ordered map from short ASCII keys to integers, doubles, booleans,
// strings or one list of strings. Insertion order is wire order; a key with nothing to report
// is left out, never null.

#include <optional>
#include <string>

#include "core/json.h"

namespace tolvo {

using Record = Json;

// One poll's record as it goes to a link: its encoded text (without the line feed) and the
// device name it asks the device to advertise (absent when it carries none), so that only a
// delivered rename is committed.
struct PollRecord {
  std::string text;
  std::optional<std::string> name;
};

// Compact one-line JSON, pure ASCII (lower-case \u escapes, DEL included, surrogate pairs
// beyond U+FFFF), doubles in shortest round-trip form always with a fractional part.
std::string encode_record(const Record& record);

// Appends the JSON form of one string to `out`, escaped as the record encoder does.
void encode_json_string(const std::string& text, std::string& out);

}  // namespace tolvo
