// The entry point of the Bluetooth LE test program: it refuses to start unless with_bluez.sh has
// put a fake BlueZ on a private system bus, so that no test ever scans with, or connects through,
// the machine's own Bluetooth.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (!std::getenv("TOLVO_FAKE_BLUEZ_EVENTS") || !std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
    std::fprintf(stderr,
                 "This test drives Bluetooth LE over the system bus; run it through "
                 "tests/support/with_bluez.sh so that it meets a fake BlueZ on a private bus.\n");
    return 1;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Saving settings may reach the credential store: never the developer's own keyring.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolvo-tests-have-no-session-bus", 1);
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
