#include "sources/github/ci_fields.h"

namespace tolvo {

// Placeholder until CI status is built.
Record _ci_fields(const Json&, Json& runs) {
  runs = nullptr;
  Record r = Record::object();
  r["cie"] = false;
  return r;
}

}  // namespace tolvo
