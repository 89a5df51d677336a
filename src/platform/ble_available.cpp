#include <atomic>

#include "platform/ble_central.h"

namespace tolvo {
namespace {

std::atomic<int> g_pretend{-1};  // -1: what the build has, else 0 or 1

}  // namespace

bool ble_available() {
  const int pretend = g_pretend.load();
  return pretend < 0 ? ble_built_in() : pretend != 0;
}

void set_ble_available_for_testing(std::optional<bool> available) {
  g_pretend = available ? static_cast<int>(*available) : -1;
}

}  // namespace tolvo
