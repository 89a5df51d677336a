#pragma once

#include "daemon/json.h"
#include "record/record.h"

namespace tolvo {

// cp and whichever of cps, cpw, cpe, cpr, cpp, cpu, cpa, cpsu, cpm there is data for.
Record _copilot_fields(const Json& cfg);

}  // namespace tolvo
