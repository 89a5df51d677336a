#include "shell/tray.h"

namespace tolvo {

// Placeholder until the window shell is built: no UI, so start-up falls back to headless.
bool run_tray(SaveCallback, Event*) {
  return false;
}

}  // namespace tolvo
