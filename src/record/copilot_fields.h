#pragma once

#include "core/json.h"
#include "core/record.h"
#include "record/source_caches.h"
#include "settings/settings_table.h"

namespace tolvo {

// cp and whichever of cps, cpw, cpe, cpr, cpp, cpu, cpa, cpsu, cpm there is data for.
Record _copilot_fields(SourceCaches& caches, const Settings& cfg);

}  // namespace tolvo
