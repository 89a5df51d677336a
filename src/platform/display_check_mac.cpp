// macOS draws its own windows: there is no display server to miss.

#include "platform/display_probe.h"

namespace tolvo {

DisplayCheck check_display() {
  return DisplayCheck{};
}

}  // namespace tolvo
