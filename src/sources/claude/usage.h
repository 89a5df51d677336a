#pragma once

#include <string>

#include "record/record.h"

namespace tolvo {

// The rate-limit keys s, sr, w, wr, st, ok from one minimal request to the usage service.
// Throws (text "HTTP request failed: {error}") when the request fails in transport.
Record poll_usage(const std::string& token);

}  // namespace tolvo
