// One main for every test program: GoogleTest + GoogleMock, Qt told not to look for a display,
// and no session bus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
#ifdef _WIN32
  if (!std::getenv("QT_QPA_PLATFORM")) _putenv_s("QT_QPA_PLATFORM", "offscreen");
#else
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  // Saving settings writes the GitHub token to the credential store: no test may reach the
  // developer's own keyring. The vault's keyring test brings a private one of its own.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/tolvo-tests-have-no-session-bus", 1);
#endif
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
