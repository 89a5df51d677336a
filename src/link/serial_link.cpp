#include "link/serial_link.h"

namespace tolvo {

// Placeholder until the USB serial link is built.
void run_serial(const std::string&, int, bool, const std::optional<std::string>&, Event* stop_event,
                Event*, Event* reload_event) {
  while (!(stop_event && stop_event->is_set()) && !(reload_event && reload_event->is_set())) {
    if (stop_event) stop_event->wait_for(0.5);
  }
}

}  // namespace tolvo
