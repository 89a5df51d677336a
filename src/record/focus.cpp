#include "record/focus.h"

namespace tolvo {

// Placeholder until auto-focus is built: nothing is ever focused.
std::optional<std::string> _detect_focus(const Record&, const Json&, const Json&) {
  return std::nullopt;
}

}  // namespace tolvo
