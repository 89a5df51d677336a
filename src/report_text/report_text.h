#pragma once

// The reports of the session logs (logscan/claude_reports.h) as tolvo-stats prints them: an
// aligned table for a terminal or one JSON document, with counts, dollars, local times and
// model names written for a reader.

#include <string>

#include "core/json.h"
#include "logscan/claude_reports.h"

namespace tolvo {

// The report as one JSON document: {"daily"|"monthly"|"sessions": [ROW…], "totals": {…}}.
Json report_json(const Report& report, bool breakdown);

// The report as an aligned table with a header and a totals row.
std::string report_table(const Report& report, bool breakdown);

// "1,234,567"
std::string thousands(long long n);
// "$1,234.57", for any finite amount
std::string dollars(double usd);

// Claude Code's placeholder for turns no model answered; it never carries tokens, and a list of
// the models of a report leaves it out.
inline constexpr const char* SYNTHETIC_MODEL = "<synthetic>";

}  // namespace tolvo
