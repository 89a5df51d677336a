#pragma once

#include "core/json.h"
#include "core/record.h"
#include "record/source_caches.h"
#include "settings/settings_table.h"

namespace tolvo {

// Whether the CI block is on: `enabled_apps` absent or null, or a list naming "ci".
bool _ci_enabled(const Settings& cfg);

// cie and, when true, cis, cir, cib, ciw, cif, ciq (cached 60 s). `runs` receives the run list
// of the cache entry that produced the keys (null when there is none), for auto-focus.
Record _ci_fields(SourceCaches& caches, const Settings& cfg, Json& runs);

}  // namespace tolvo
