#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "child_process.h"
#include "temp_env.h"

namespace tolvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;

const std::string kDaemon = TOLVO_BUILD_DIR "/tolvo-daemon";

class DaemonStartup : public ::testing::Test {
 protected:
  std::map<std::string, std::optional<std::string>> env() {
    return {{"HOME", home.str()},
            {"XDG_CONFIG_HOME", home.str() + "/config"},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"QT_QPA_PLATFORM", std::nullopt}};
  }
  TempDir home;
};

TEST_F(DaemonStartup, VersionPrintsAndEndsBeforeAnythingIsLogged) {
  ChildProcess p(kDaemon, {"--version"}, env());
  EXPECT_EQ(p.wait(30s), 0);
  EXPECT_EQ(p.out(), "Tolvo daemon 1.0.0\n");
}

TEST_F(DaemonStartup, MalformedCommandLineEndsWithStatusTwo) {
  ChildProcess p(kDaemon, {"--serial-baud", "fast"}, env());
  EXPECT_EQ(p.wait(30s), 2);
  EXPECT_THAT(p.err(), HasSubstr("invalid int value: 'fast'"));
  EXPECT_THAT(p.out(), Not(HasSubstr("=== Tolvo daemon ===")));
}

TEST_F(DaemonStartup, MissingCredentialsEndStartUpWithStatusOne) {
  ChildProcess p(kDaemon, {"--headless"}, env());
  EXPECT_EQ(p.wait(30s), 1);
  EXPECT_THAT(p.out(), HasSubstr("=== Tolvo daemon ==="));
  EXPECT_THAT(p.out(), HasSubstr("Config: " + home.str() + "/config/tolvo/config.json"));
  EXPECT_THAT(p.out(), Not(HasSubstr("Transport:")));
  EXPECT_FALSE(p.err().empty());
}

TEST_F(DaemonStartup, InterruptsEndEveryModeWithStatusZero) {
  struct Case {
    std::vector<std::string> args;
    int sig;
    std::string ready;
  } cases[] = {
      {{"--demo", "--headless"}, SIGINT, "Transport: BLE"},
      {{"--demo", "--headless"}, SIGTERM, "Transport: BLE"},
      // No display: the window cannot start, so the worker runs in fallback mode.
      {{"--demo"}, SIGINT, "Tray unavailable — falling back to headless mode."},
  };
  for (const auto& c : cases) {
    ChildProcess p(kDaemon, c.args, env());
    ASSERT_TRUE(p.wait_for_output(c.ready, 30s)) << p.out();
    p.signal(c.sig);
    EXPECT_EQ(p.wait(30s), 0) << p.out() << p.err();
    EXPECT_FALSE(p.exited_by_signal());
  }
}

// Two daemons of one user refresh the same token and hold the same device: the second says so
// at start-up, names the first, and runs on; the first says nothing of it.
TEST_F(DaemonStartup, ASecondDaemonOfTheUserNamesTheFirstAndRunsOn) {
  const std::string another = "Another tolvo-daemon is already running for this user";
  ChildProcess first(kDaemon, {"--demo", "--headless"}, env());
  ASSERT_TRUE(first.wait_for_output("Transport: BLE", 30s)) << first.out();
  ChildProcess second(kDaemon, {"--demo", "--headless"}, env());
  ASSERT_TRUE(second.wait_for_output("Transport: BLE", 30s)) << second.out();
  EXPECT_THAT(second.out(), HasSubstr(another + " (pid " + std::to_string(first.pid()) + ")\n"));
  EXPECT_EQ(second.wait(0ms), std::nullopt) << second.out();
  EXPECT_THAT(first.out(), Not(HasSubstr(another)));

  // Once the first has ended, a daemon started afresh is the first again.
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait(30s), 0) << first.out() << first.err();
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait(30s), 0) << second.out() << second.err();
  ChildProcess third(kDaemon, {"--demo", "--headless"}, env());
  ASSERT_TRUE(third.wait_for_output("Transport: BLE", 30s)) << third.out();
  EXPECT_THAT(third.out(), Not(HasSubstr(another)));
  third.signal(SIGTERM);
  EXPECT_EQ(third.wait(30s), 0) << third.out() << third.err();
}

}  // namespace
}  // namespace tolvo
