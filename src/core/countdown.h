#pragma once

#include <optional>
#include <string>

namespace tolvo {

// The reset countdown text for whole minutes: "42m", "3h 5m", "2d 4h"; "" for absent or
// negative. The event strip and the virtual device both show it.
std::string _format_reset(std::optional<long long> mins);

}  // namespace tolvo
