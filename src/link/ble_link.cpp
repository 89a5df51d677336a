#include "link/ble_link.h"

#include <stdexcept>

namespace tolvo {

// Placeholder until the Bluetooth LE link is built.
void run_ble(bool, const std::optional<std::string>&, Event*, Event*, Event*) {
  throw std::runtime_error("Bluetooth LE link is not available in this build");
}

}  // namespace tolvo
