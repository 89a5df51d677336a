#include "record/payload.h"

#include <algorithm>

#include "daemon/config.h"
#include "daemon/log.h"
#include "record/focus.h"
#include "record/mood.h"
#include "sources/claude/credentials.h"
#include "sources/claude/today.h"
#include "sources/claude/usage.h"
#include "sources/github/ci_fields.h"
#include "sources/github/copilot_fields.h"
#include "sources/github/github_fields.h"

namespace tolvo {

// Record assembly. TODO(live record): fill in the steps below against their Parts.
std::string build_payload(const std::optional<std::string>& api_token) {
  (void)api_token;
  throw std::runtime_error("record assembly is not built yet");
}

std::string _apps_csv(const Json& cfg) {
  (void)cfg;
  return "";
}

bool _changed_since_last(const Record& fields) {
  (void)fields;
  return true;
}

std::string _fit_payload(Record& fields) {
  return encode_record(fields);
}

}  // namespace tolvo
