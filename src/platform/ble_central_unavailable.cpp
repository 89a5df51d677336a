// The central of a build without QtBluetooth: every scan fails with the reason, so a link that
// is started anyway reports it instead of waiting for devices that never appear.
#include <atomic>

#include "platform/ble_central.h"

namespace tolvo {
namespace {

class UnavailableCentral : public BleCentral {
 public:
  std::vector<BleDevice> scan(double, const Event*) override { throw BleError(BLE_UNAVAILABLE); }
  std::unique_ptr<BleConnection> connect(const std::string&, double, const Event*) override {
    throw BleError(BLE_UNAVAILABLE);
  }
};

std::atomic<BleCentral*> g_test_central{nullptr};

}  // namespace

bool ble_built_in() {
  return false;
}

BleCentral& ble_central() {
  if (BleCentral* c = g_test_central.load()) return *c;
  static UnavailableCentral central;
  return central;
}

void set_ble_central_for_testing(BleCentral* central) {
  g_test_central = central;
}

}  // namespace tolvo
