#include "sources/github/github_fields.h"

namespace tolvo {

// Placeholder until the GitHub counts are built.
Record _github_fields(const Json&) {
  Record r = Record::object();
  r["ge"] = false;
  r["gi"] = 0;
  r["gp"] = 0;
  return r;
}

}  // namespace tolvo
