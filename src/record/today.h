#pragma once

#include "core/json.h"
#include "core/record.h"
#include "settings/settings_table.h"

namespace tolvo {

class LogScanner;
namespace remote_claude_logs {
class TotalsCache;
}

// The Today keys (c, cw, mo … pj) from the local logs merged with the remote hosts named in
// the settings. `scanner` keeps what it read between polls, so a poll reads only appended
// lines; `remote` the hosts' totals between fan-outs. Throws on any failure; record assembly
// logs it and leaves the keys out.
Record _today_fields(LogScanner& scanner, remote_claude_logs::TotalsCache& remote,
                     const Settings& cfg);

}  // namespace tolvo
