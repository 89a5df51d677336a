/*
 * Reads the system clock unless a replacement is set; one mutex guards the replacement.
 */
#include "platform_base/clock.h"

#include <chrono>
#include <mutex>

namespace tolvo {
namespace {
std::mutex g_clock_mutex;
std::function<double()> g_clock;
}  // namespace

double now() {
  {
    std::lock_guard<std::mutex> lock(g_clock_mutex);
    // The replacement runs under the lock, so it must not call now() itself.
    if (g_clock) return g_clock();
  }
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void set_clock_for_testing(std::function<double()> clock) {
  std::lock_guard<std::mutex> lock(g_clock_mutex);
  g_clock = std::move(clock);
}

}  // namespace tolvo
