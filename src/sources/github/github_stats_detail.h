#pragma once

// The search behind github_stats::fetch, for github_stats.cpp, its tests and the fuzz targets
// only.

#include <string>

namespace tolvo::github_stats::detail {

// One search; its `total_count` (0 when the answer has none).
long long _search_count(const std::string& token, const std::string& query);

// The `total_count` of a search answer's body (0 when it has none). Throws nlohmann's
// json::exception for a body that is not JSON and std::invalid_argument for a count that is no
// number.
long long count_from_body(const std::string& body);

}  // namespace tolvo::github_stats::detail
