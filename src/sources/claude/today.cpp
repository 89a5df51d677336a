#include "sources/claude/today.h"

namespace tolvo {

// Placeholder until log aggregation is built: no Today keys.
Record _today_fields(const Json&) { return Record::object(); }

}  // namespace tolvo
