#pragma once

#include "core/json.h"
#include "core/record.h"
#include "record/source_caches.h"
#include "settings/settings_table.h"

namespace tolvo {

// ge, gi, gp from the issue and PR counts (cached 300 s).
Record _github_fields(SourceCaches& caches, const Settings& cfg);

}  // namespace tolvo
