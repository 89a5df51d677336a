#include "sources/github/copilot_fields.h"

namespace tolvo {

// Placeholder until the Copilot sources are built.
Record _copilot_fields(const Json&) {
  Record r = Record::object();
  r["cp"] = false;
  return r;
}

}  // namespace tolvo
