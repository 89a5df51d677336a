#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "platform_base/log_file.h"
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

// Runs the daemon through a shell that first applies `setup` (a ulimit, a umask, a cd), so that
// the daemon itself is the process the test watches.
ChildProcess daemon_after(const std::string& setup, const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& env) {
  std::vector<std::string> argv = {"-c", setup + " && exec \"$0\" \"$@\"", kDaemon};
  argv.insert(argv.end(), args.begin(), args.end());
  return ChildProcess("/bin/sh", argv, env);
}

bool file_holds(const std::filesystem::path& file, const std::string& text) {
  return testing::read_file(file).find(text) != std::string::npos;
}

// `ulimit -c unlimited` and a crash: the daemon's memory holds the Claude token and the GitHub
// token in clear, so no core file is written, unless TOLVO_CORE_DUMPS asks for one (a bug
// report), which the log says.
TEST_F(DaemonStartup, ACrashWritesNoCoreFileUnlessOneIsAskedFor) {
  const std::string claude = "sk-ant-oat01-SECRET-in-memory";
  const std::string github = "ghp_SECRETinmemory0123456789";
  testing::write_file(home.path() / ".claude" / ".credentials.json",
                      R"({"claudeAiOauth":{"accessToken":")" + claude + R"("}})");
  testing::write_file(home.path() / "config" / "tolvo" / "config.json",
                      R"({"github_token":"plain:)" + github + R"("})");
  // Where this machine puts core files: a plain name lands in the crashing process's folder.
  std::string pattern = testing::read_file("/proc/sys/kernel/core_pattern");
  bool cores_land_here = pattern.find_first_of("|/%") == std::string::npos;
#ifdef __SANITIZE_ADDRESS__
  // AddressSanitizer takes the crash itself and writes no core file, asked for or not.
  cores_land_here = false;
#endif

  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "TOLVO_CORE_DUMPS=1" : "no TOLVO_CORE_DUMPS");
    const std::filesystem::path cwd = home.path() / (asked ? "asked" : "plain");
    std::filesystem::create_directories(cwd);
    auto vars = env();
    vars["TOLVO_CORE_DUMPS"] = asked ? std::optional<std::string>("1") : std::nullopt;
    ChildProcess p =
        daemon_after("ulimit -c unlimited && cd \"" + cwd.string() + "\"", {"--headless"}, vars);
    ASSERT_TRUE(p.wait_for_output("Transport: BLE", 30s)) << p.out() << p.err();
    p.signal(SIGSEGV);
    ASSERT_TRUE(p.wait(60s).has_value());
    const std::string said =
        "TOLVO_CORE_DUMPS is set — a crash may write a core file holding "
        "the tokens";
    std::vector<std::filesystem::path> cores;
    for (const auto& e : std::filesystem::directory_iterator(cwd)) cores.push_back(e.path());
    if (!asked) {
      EXPECT_FALSE(p.dumped_core());
      EXPECT_TRUE(cores.empty());
      EXPECT_THAT(p.out(), Not(HasSubstr(said)));
    } else {
      EXPECT_THAT(p.out(), HasSubstr("=== Tolvo daemon ===\n"));
      EXPECT_THAT(p.out(), HasSubstr(said));
      if (cores_land_here) {
        // What the default guards against: the core file carries the token read at start-up.
        EXPECT_TRUE(p.dumped_core());
        ASSERT_EQ(cores.size(), 1u);
        EXPECT_TRUE(file_holds(cores[0], claude));
      }
    }
  }
}

// Under `umask 000` the folders the daemon creates (the settings folder and any parent it had
// to make) are its owner's alone, like the files in them: no one else can put a config.json
// of theirs in place.
TEST_F(DaemonStartup, FoldersItCreatesAreOwnerOnlyWhateverTheUmask) {
  auto vars = env();
  vars["XDG_CONFIG_HOME"] = home.str() + "/made/config";
  ChildProcess p = daemon_after("umask 000", {"--demo", "--headless"}, vars);
  ASSERT_TRUE(p.wait_for_output("Transport: BLE", 30s)) << p.out() << p.err();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(30s), 0) << p.out() << p.err();
  for (const char* folder : {"made", "made/config", "made/config/tolvo"}) {
    SCOPED_TRACE(folder);
    const auto perms = std::filesystem::status(home.path() / folder).permissions();
    EXPECT_EQ(static_cast<unsigned>(perms), 0700u);
  }
}

// A path from the environment is outside text: a line break in it cannot start a log line of
// its own.
TEST_F(DaemonStartup, ALineBreakInTheSettingsPathForgesNoLogLine) {
  auto vars = env();
  vars["XDG_CONFIG_HOME"] = home.str() + "/x\n[00:00:00] Token loaded OK\n";
  ChildProcess p(kDaemon, {"--headless"}, vars);
  EXPECT_EQ(p.wait(30s), 1);
  EXPECT_THAT(p.out(), HasSubstr("Config: " + home.str() +
                                 "/x\\x0a[00:00:00] Token loaded OK\\x0a/tolvo/config.json\n"));
  EXPECT_THAT(p.out(), Not(HasSubstr("\n[00:00:00]")));
}

// The log file holds exactly what standard output showed, with the lines of an earlier run
// before them, and only its owner may read it: under `umask 000`, in folders the daemon made
// and in a file an earlier run (or a hand) left open to everyone.
TEST_F(DaemonStartup, TheLogFileKeepsStandardOutputForItsOwnerOnly) {
  const std::filesystem::path state = home.path() / ".local" / "state";
  const std::filesystem::path file = state / "tolvo" / "tolvo-daemon.log";
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "a file readable by all from an earlier run" : "no folder yet");
    std::filesystem::remove_all(home.path() / ".local");
    std::string before;
    if (earlier) {
      before = "[00:00:00] from an earlier run\n";
      testing::write_file(file, before);
      std::filesystem::permissions(file, std::filesystem::perms::all);
    }
    auto vars = env();
    vars["XDG_STATE_HOME"] = std::nullopt;  // the default place: ~/.local/state/tolvo
    ChildProcess p = daemon_after("umask 000", {"--demo", "--headless"}, vars);
    ASSERT_TRUE(p.wait_for_output("Transport: BLE", 30s)) << p.out() << p.err();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(30s), 0) << p.out() << p.err();
    EXPECT_THAT(p.out(), HasSubstr("Log file: " + file.string() + "\n"));
    EXPECT_EQ(testing::read_file(file), before + p.out());
    EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(file).permissions()), 0600u);
    if (!earlier) {
      for (const auto& folder : {state, state / "tolvo"}) {
        EXPECT_EQ(static_cast<unsigned>(std::filesystem::status(folder).permissions()), 0700u)
            << folder;
      }
    }
  }
}

// A line that would take the file past its bound starts a new one: the full file becomes .1,
// each older one moves up a number and the oldest kept is deleted.
TEST_F(DaemonStartup, TheLogFileMovesAsideAtItsSizeBound) {
  const std::filesystem::path folder = home.path() / "state" / "tolvo";
  const std::filesystem::path file = folder / "tolvo-daemon.log";
  const std::string full(LOG_FILE_MAX_BYTES - 20, 'o');  // no daemon line is that short
  testing::write_file(file, full);
  testing::write_file(folder / "tolvo-daemon.log.1", "newest older file\n");
  testing::write_file(folder / "tolvo-daemon.log.2", "middle older file\n");
  testing::write_file(folder / "tolvo-daemon.log.3", "oldest older file\n");
  auto vars = env();
  vars["XDG_STATE_HOME"] = home.str() + "/state";
  ChildProcess p(kDaemon, {"--demo", "--headless"}, vars);
  ASSERT_TRUE(p.wait_for_output("Transport: BLE", 30s)) << p.out() << p.err();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(30s), 0) << p.out() << p.err();

  EXPECT_EQ(testing::read_file(file), p.out());
  EXPECT_EQ(testing::read_file(folder / "tolvo-daemon.log.1"), full);
  EXPECT_EQ(testing::read_file(folder / "tolvo-daemon.log.2"), "newest older file\n");
  EXPECT_EQ(testing::read_file(folder / "tolvo-daemon.log.3"), "middle older file\n");
  EXPECT_FALSE(std::filesystem::exists(folder / "tolvo-daemon.log.4"));
}

}  // namespace
}  // namespace tolvo
