#include "platform/display_probe.h"

#include <optional>
#include <string>

namespace tolvo {

// Windows draws its own windows; there is no display server to miss.
std::optional<std::string> x11_display_problem(const std::string&, int) {
  return std::nullopt;
}
std::optional<std::string> wayland_display_problem(const std::string&, const std::string&, int) {
  return std::nullopt;
}

}  // namespace tolvo
