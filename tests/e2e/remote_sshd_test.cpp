// The remote scan end to end: a real OpenSSH server on 127.0.0.1 with its own host key and an
// authorised key, reached through an ssh configuration alias, runs the shipped aggregation
// script against fixture logs; its totals join the local ones in the Today keys.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include "child_process.h"
#include "claude_log_lines.h"
#include "core/json.h"
#include "logscan/claude_logs.h"
#include "record/record_internal.h"
#include "sources/claude/remote_claude_logs.h"
#include "temp_env.h"

namespace tolvo {
namespace {

using detail::today_from_logs;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::assistant_line;
using testing::ChildProcess;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void run(const std::string& program, const std::vector<std::string>& args) {
  ChildProcess p(program, args);
  ASSERT_EQ(p.wait(60s), 0) << program << ": " << p.err();
}

class RemoteSshd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0 || !fs::exists("/usr/sbin/sshd") || !fs::exists("/usr/bin/ssh")) {
      GTEST_SKIP() << "needs root and openssh-server";
    }
    static int argc = 1;
    static char arg0[] = "test";
    static char* argv[] = {arg0, nullptr};
    if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);

    const fs::path d = dir.path();
    run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (d / "hostkey").string()});
    run("ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (d / "userkey").string()});
    fs::copy_file(d / "userkey.pub", d / "authorized_keys");
    fs::create_directories("/run/sshd");
    const int port = free_port();
    write_file(d / "sshd_config",
               "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " +
                   (d / "hostkey").string() + "\nAuthorizedKeysFile " +
                   (d / "authorized_keys").string() +
                   "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                   "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\nPidFile none\n"
                   // The remote side scans the fixture home, not the machine's own.
                   "ForceCommand env HOME=" +
                   (d / "remote-home").string() + " sh -c \"$SSH_ORIGINAL_COMMAND\"\n");
    write_file(d / "ssh_config", "Host devbox\n  HostName 127.0.0.1\n  Port " +
                                     std::to_string(port) + "\n  User root\n  IdentityFile " +
                                     (d / "userkey").string() +
                                     "\n  IdentitiesOnly yes\n  StrictHostKeyChecking no\n"
                                     "  UserKnownHostsFile /dev/null\n  LogLevel ERROR\n");
    // ssh reads its configuration from the account's real home; the alias lives in a config
    // of our own, which a wrapper first on PATH hands to the real client.
    write_file(d / "bin" / "ssh",
               "#!/bin/sh\nexec /usr/bin/ssh -F " + (d / "ssh_config").string() + " \"$@\"\n");
    chmod((d / "bin" / "ssh").c_str(), 0755);
    sshd = std::make_unique<ChildProcess>(
        "/usr/sbin/sshd", std::vector<std::string>{"-D", "-e", "-f", (d / "sshd_config").string()});
    // Wait until it accepts connections.
    for (int i = 0; i < 100; ++i) {
      ChildProcess probe((d / "bin" / "ssh").string(), {"-o", "BatchMode=yes", "devbox", "true"});
      if (probe.wait(20s) == 0) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "sshd did not come up: " << sshd->err();
  }

  TempDir dir;
  std::unique_ptr<ChildProcess> sshd;
};

TEST_F(RemoteSshd, RemoteTotalsJoinTheLocalTodayKeys) {
  const fs::path d = dir.path();
  write_file(d / "remote-home/.claude/projects/-home-me-proj/r.jsonl",
             assistant_line("shared", 1.25, 100, 50) + assistant_line("remote-only", 0.5, 10, 5));
  write_file(d / "local-home/.claude/projects/-home-me-proj/l.jsonl",
             assistant_line("shared", 2.0, 200, 100));
  ScopedEnv path("PATH", (d / "bin").string() + ":" + std::getenv("PATH"));
  ScopedEnv home("HOME", (d / "local-home").string());
  ScopedEnv xdg("XDG_CONFIG_HOME", (d / "config").string());

  std::vector<std::string> lines;
  remote_claude_logs::TotalsCache remote_totals;  // as the record assembler keeps it
  Aggregates remote = remote_totals.get({"devbox"}, std::nullopt, 300,
                                        [&](const std::string& l) { lines.push_back(l); });
  EXPECT_TRUE(lines.empty()) << lines.front();
  EXPECT_DOUBLE_EQ(remote.cost_today, 1.75);
  EXPECT_EQ(remote.tokens_today, 165);

  Json cfg = Json::object();
  cfg["remote_claude_hosts"] = Json::array({"devbox"});
  LogScanner scanner;
  Record today = today_from_logs(scanner, remote_totals, settings_from_record(cfg));
  EXPECT_EQ(today.cost_today, 3.75);
  EXPECT_EQ(today.tokens_today, 465);
  EXPECT_EQ(today.sessions_today, 2);  // "shared" is one conversation, wherever it was seen
}

// tolvo-stats daily --hosts through the same server: the host's days arrive from the shipped
// script's per-day mode and get a column of their own beside the local ones.
TEST_F(RemoteSshd, TheDailyReportAddsTheHostsDays) {
  const fs::path d = dir.path();
  write_file(d / "remote-home/.claude/projects/-home-me-proj/r.jsonl",
             assistant_line("remote", 1.25, 100, 50) + assistant_line("remote", 0.5, 10, 5));
  write_file(d / "local-home/.claude/projects/-home-me-proj/l.jsonl",
             assistant_line("local", 2.0, 200, 100));
  ChildProcess stats(std::string(TOLVO_BUILD_DIR) + "/tolvo-stats",
                     {"daily", "--json", "--hosts", "devbox"},
                     {{"PATH", (d / "bin").string() + ":" + std::getenv("PATH")},
                      {"HOME", (d / "local-home").string()},
                      {"XDG_CONFIG_HOME", (d / "config").string()},
                      {"TZ", "UTC"}});
  ASSERT_EQ(stats.wait(60s), 0) << stats.err();
  const Json j = Json::parse(stats.out());
  ASSERT_FALSE(j["daily"].empty()) << stats.out();
  EXPECT_EQ(j["totals"]["by_host"]["devbox"]["input_tokens"], 110);
  EXPECT_EQ(j["totals"]["by_host"]["devbox"]["cost"], 1.75);
  EXPECT_EQ(j["totals"]["by_host"]["local"]["input_tokens"], 200);
  EXPECT_EQ(j["totals"]["input_tokens"], 310);
  EXPECT_EQ(j["totals"]["cost"], 3.75);
}

}  // namespace
}  // namespace tolvo
