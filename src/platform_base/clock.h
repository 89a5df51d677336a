#pragma once

#include <functional>

namespace tolvo {

// Seconds since the Unix epoch, as a double. Every TTL, rise window and expiry test reads
// the time through here so tests can move it.
double now();

// Replace the clock (tests only); an empty function restores the system clock.
void set_clock_for_testing(std::function<double()> clock);

}  // namespace tolvo
