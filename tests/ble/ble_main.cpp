// The entry point of the Bluetooth LE test program: it runs only where with_bluez.sh has put a
// fake BlueZ on a private system bus (started without one, it starts itself again through the
// script), so that no test ever scans with, or connects through, the machine's own Bluetooth.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= std::strcmp(argv[i], "--gtest_list_tests") == 0;
  if (!listing &&
      (!std::getenv("TOLVO_FAKE_BLUEZ_EVENTS") || !std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))) {
    // Started on its own (as CTest starts each test): again, through the script that puts a
    // fake BlueZ on a private bus of this run's own.
    std::vector<char*> args{const_cast<char*>(TOLVO_WITH_BLUEZ)};
    for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    if (!std::getenv("TOLVO_BLUEZ_REEXEC")) {
      setenv("TOLVO_BLUEZ_REEXEC", "1", 1);
      execv(TOLVO_WITH_BLUEZ, args.data());
    }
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
