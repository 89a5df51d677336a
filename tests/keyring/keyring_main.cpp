// The entry point of the test programs that run against a real Secret Service: they refuse to
// start unless with_keyring.sh has set up a private keyring on a private session bus, so that
// no test ever writes into a developer's own keyring.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (!std::getenv("TOLVO_PRIVATE_KEYRING") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    std::fprintf(stderr,
                 "This test writes to the Secret Service; run it through "
                 "tests/support/with_keyring.sh so that it meets a private keyring.\n");
    return 1;
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QCoreApplication app(argc, argv);  // QtKeychain's jobs need one
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
