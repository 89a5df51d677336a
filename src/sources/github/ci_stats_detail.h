#pragma once

// The readers behind ci_stats::fetch, for ci_stats.cpp, its tests and the fuzz targets only.

#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "sources/github/ci_stats.h"

namespace tolvo::ci_stats::detail {

// The status code of one run object of the service.
std::string _classify(const Json& run);

// The latest run in the body of a repository's run listing, or nothing when it lists none.
// `repository` is the repository's entry of the listing, `full` its full name. Throws
// nlohmann's json::exception for a body that is not JSON.
std::optional<Run> run_from_body(const Json& repository, const std::string& full,
                                 const std::string& body);

// The result for the runs found, in listing order: the counts and the headline run.
Result summarise(std::vector<Run> runs);

}  // namespace tolvo::ci_stats::detail
