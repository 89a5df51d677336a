#pragma once

// The application set-up the tray does before it builds anything, for tray.cpp and the window's
// tests only.

namespace tolvo::detail {

// Application-wide set-up done before any widget is built: hiding the last window must never
// end the program, and the style sheet applies everywhere.
void prepare_application();

}  // namespace tolvo::detail
