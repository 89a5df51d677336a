// `cmake --install` into a temporary prefix, then the installed programs run from there: the
// daemon finds its aggregation script in <prefix>/share/tolvo/assets (it feeds it to remote
// hosts), and the systemd unit points at the installed daemon.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "child_process.h"
#include "core/json.h"
#include "http_server.h"
#include "pty_peer.h"
#include "temp_env.h"

namespace tolvo {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::ChildProcess;
using testing::LoopbackHttpServer;
using testing::PtyPeer;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

class InstallLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    ChildProcess install(TOLVO_CMAKE_COMMAND,
                         {"--install", TOLVO_BUILD_DIR, "--prefix", prefix().string()});
    ASSERT_EQ(install.wait(120s), 0) << install.out() << install.err();
  }
  fs::path prefix() const { return dir.path() / "prefix"; }

  TempDir dir;
};

TEST_F(InstallLayout, ProgramsDataUnitAndDesktopEntryLandWhereTheyBelong) {
  for (const char* program : {"tolvo-daemon", "tolvo-stats", "tolvo-hook", "tolvo-devsim"}) {
    fs::path p = prefix() / "bin" / program;
    EXPECT_EQ(::access(p.c_str(), X_OK), 0) << p;
  }
  for (const char* data :
       {"share/tolvo/assets/claude_logs.py", "share/tolvo/assets/tolvo.ico",
        "share/tolvo/assets/img/happy.png", "share/applications/tolvo.desktop",
        "share/icons/hicolor/256x256/apps/tolvo.png", "share/doc/tolvo/README.md"}) {
    EXPECT_TRUE(fs::is_regular_file(prefix() / data)) << data;
  }
  EXPECT_FALSE(fs::exists(prefix() / "share/tolvo/assets/img/.gitkeep"));
  EXPECT_EQ(read_file(prefix() / "share/tolvo/assets/claude_logs.py"),
            read_file(fs::path(TOLVO_SOURCE_DIR) / "assets/claude_logs.py"));

  const std::string unit = read_file(prefix() / "lib/systemd/user/tolvo-daemon.service");
  EXPECT_THAT(unit,
              HasSubstr("ExecStart=" + (prefix() / "bin/tolvo-daemon").string() + " --headless\n"));
  const std::string entry = read_file(prefix() / "share/applications/tolvo.desktop");
  EXPECT_THAT(entry, HasSubstr("Exec=tolvo-daemon\n"));
  EXPECT_THAT(entry, HasSubstr("Icon=tolvo\n"));

  ChildProcess version((prefix() / "bin/tolvo-daemon").string(), {"--version"});
  ASSERT_EQ(version.wait(30s), 0);
  EXPECT_EQ(version.out(), "Tolvo daemon 1.0.0\n");
}

TEST_F(InstallLayout, InstalledDaemonFeedsItsOwnScriptToRemoteHosts) {
  // A live poll with one remote host. The stand-in ssh keeps what the daemon sends on its
  // standard input and runs it as the remote side would (here over an empty home).
  const fs::path home = dir.path() / "home";
  const fs::path fed = dir.path() / "fed.py";
  write_file(dir.path() / "bin" / "ssh", "#!/bin/sh\ncat > " + fed.string() + ".part && mv " +
                                             fed.string() + ".part " + fed.string() +
                                             "\nexec python3 " + fed.string() + " --raw\n");
  ::chmod((dir.path() / "bin" / "ssh").c_str(), 0755);
  Json cfg = {{"transport", "usb"}, {"remote_claude_hosts", Json::array({"devbox"})}};
  write_file(home / "config/tolvo/config.json", cfg.dump());

  LoopbackHttpServer api;
  const long long now_s = static_cast<long long>(std::time(nullptr));
  api.reply(
      "POST", "/v1/messages",
      CannedResponse{200,
                     {{"anthropic-ratelimit-unified-5h-utilization", "0.1"},
                      {"anthropic-ratelimit-unified-5h-reset", std::to_string(now_s + 3600)},
                      {"anthropic-ratelimit-unified-7d-utilization", "0.2"},
                      {"anthropic-ratelimit-unified-7d-reset", std::to_string(now_s + 86400)}},
                     R"({"id":"msg"})"});
  Json creds = {{"claudeAiOauth",
                 {{"accessToken", "sk-ant-oat01-install"},
                  {"refreshToken", "rt-install"},
                  {"expiresAt", (now_s + 8 * 3600) * 1000}}}};
  write_file(home / ".claude/.credentials.json", creds.dump());

  PtyPeer device;
  ChildProcess daemon((prefix() / "bin/tolvo-daemon").string(),
                      {"--headless", "--serial", device.path()},
                      {{"HOME", home.string()},
                       {"XDG_CONFIG_HOME", (home / "config").string()},
                       {"PATH", (dir.path() / "bin").string() + ":" + std::getenv("PATH")},
                       {"TOLVO_API_URL", api.url()},
                       {"TOLVO_CONSOLE_URL", api.url()}});
  std::string line;
  ASSERT_TRUE(device.read_line(line, 60)) << daemon.out() << daemon.err();
  EXPECT_EQ(Json::parse(line)["s"], 10);
  for (int i = 0; i < 200 && !fs::exists(fed); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(fs::exists(fed)) << daemon.out();
  EXPECT_EQ(read_file(fed), read_file(prefix() / "share/tolvo/assets/claude_logs.py"));
  EXPECT_THAT(daemon.out(), ::testing::Not(HasSubstr("remote Claude logs: devbox")));

  daemon.signal(SIGINT);
  EXPECT_EQ(daemon.wait(30s), 0);
}

}  // namespace
}  // namespace tolvo
