#include "record/mood.h"

namespace tolvo {

// Placeholders until the mood rule and the demo record are built.
std::pair<std::string, std::vector<std::string>> _mood_and_events(const Record&) {
  return {"happy", {"All clear"}};
}
std::string _format_reset(std::optional<long long>) {
  return "";
}
std::string demo_payload() {
  return "{}";
}

}  // namespace tolvo
