#pragma once

#include "core/json.h"
#include "core/record.h"

namespace tolvo {

// The Today keys (c, cw, mo … pj) from the local logs merged with the remote hosts named in
// the settings. Throws on any failure; record assembly logs it and leaves the keys out.
Record _today_fields(const Json& cfg);

}  // namespace tolvo
