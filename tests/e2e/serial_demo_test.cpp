// The built programs end to end: tolvo-daemon in demo mode on a pseudo-terminal, and
// tolvo-daemon together with the virtual desk device tolvo-devsim.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "daemon/json.h"
#include "pty_peer.h"
#include "temp_env.h"

extern char** environ;

namespace tolvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::PtyPeer;
using testing::TempDir;

// One program started with its output (both streams) going to a file.
class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args,
        const std::map<std::string, std::string>& env, std::filesystem::path out)
      : out_(std::move(out)) {
    std::vector<std::string> argv_s = {program};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (!env.count(kv.substr(0, kv.find('=')))) env_s.push_back(kv);
    }
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& s : argv_s) argv.push_back(s.data());
    for (auto& s : env_s) envp.push_back(s.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // The test process may run with signals blocked by gtest's threads; start the child clean.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawn(&pid_, program.c_str(), &fa, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) pid_ = -1;
  }

  ~Child() {
    if (running()) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool started() const { return pid_ > 0; }
  bool running() const { return pid_ > 0 && !status_; }
  void signal(int sig) { kill(pid_, sig); }

  // The exit status, once the program ended within `timeout` seconds.
  std::optional<int> wait(double timeout) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int>(timeout * 1000));
    while (!status_ && std::chrono::steady_clock::now() < deadline) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return status_;
  }

  std::string output() const { return testing::read_file(out_); }

  // Waits until the output satisfies `pred`.
  bool wait_output(const std::function<bool(const std::string&)>& pred, double timeout = 20) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(static_cast<int>(timeout * 1000));
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(output())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred(output());
  }
  bool wait_output(const std::string& needle, double timeout = 20) {
    return wait_output([&](const std::string& o) { return o.find(needle) != std::string::npos; },
                       timeout);
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_;
};

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) {
    ++n;
  }
  return n;
}

class SerialEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // Five seconds between records (three ticks), so a second record comes soon.
    testing::write_file(home_.path() / "config" / "tolvo" / "config.json",
                        R"({"poll_interval": 5})");
  }

  std::unique_ptr<Child> daemon(const std::string& port, const std::string& out_name) {
    auto c = std::make_unique<Child>(
        TOLVO_BUILD_DIR "/tolvo-daemon",
        std::vector<std::string>{"--demo", "--headless", "--serial", port},
        std::map<std::string, std::string>{{"HOME", home_.str()},
                                           {"XDG_CONFIG_HOME", (home_.path() / "config").string()}},
        home_.path() / out_name);
    EXPECT_TRUE(c->started());
    return c;
  }

  TempDir home_;
};

TEST_F(SerialEndToEnd, DemoDaemonFeedsAPseudoTerminalAndStopsOnInterrupt) {
  PtyPeer peer;
  auto d = daemon(peer.path(), "daemon.out");

  std::string line;
  ASSERT_TRUE(peer.read_line(line, 30)) << d->output();
  for (unsigned char ch : line) ASSERT_LT(ch, 0x80);
  const Json record = Json::parse(line);
  ASSERT_TRUE(record.is_object());
  EXPECT_EQ(record.begin().key(), "s");
  EXPECT_EQ(record["st"], "active");
  EXPECT_TRUE(record["evts"].is_array());

  // An answer waits in the daemon's input until the next record goes out with it.
  peer.write("hello from the desk\n");
  ASSERT_TRUE(peer.read_line(line, 30)) << d->output();
  EXPECT_TRUE(d->wait_output("Device: hello from the desk")) << d->output();

  d->signal(SIGINT);
  EXPECT_EQ(d->wait(15), 0) << d->output();
  EXPECT_TRUE(peer.slave_closed());  // the port was closed on the way out

  const std::string out = d->output();
  EXPECT_THAT(out, HasSubstr("] === Tolvo daemon ===\n"));
  EXPECT_THAT(out, HasSubstr("] DEMO MODE — sending fake data\n"));
  EXPECT_THAT(out, HasSubstr("] Transport: USB serial (" + peer.path() + ")\n"));
  EXPECT_THAT(out, HasSubstr("] Serial open: " + peer.path() + "\n"));
  EXPECT_THAT(out, HasSubstr("] Sending: " + line + "\n"));
}

TEST_F(SerialEndToEnd, VirtualDeviceAnswersAndOutlivesTheDaemonReopeningThePort) {
  const auto path_file = home_.path() / "pty-path";
  Child sim(TOLVO_BUILD_DIR "/tolvo-devsim", {"--path-file", path_file.string(), "--reply", "ACK"},
            {}, home_.path() / "sim.out");
  ASSERT_TRUE(sim.started());
  ASSERT_TRUE(sim.wait_output("virtual desk device on ")) << sim.output();
  std::string path = testing::read_file(path_file);
  ASSERT_FALSE(path.empty());
  path.erase(path.find_last_not_of("\n") + 1);
  EXPECT_EQ(sim.output().substr(0, path.size() + 1), path + "\n");  // path first, on its own line

  auto first = daemon(path, "daemon1.out");
  ASSERT_TRUE(first->wait_output("Device: ACK")) << first->output() << sim.output();
  ASSERT_TRUE(sim.wait_output("#1 (")) << sim.output();
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(15), 0) << first->output();

  // The device keeps its end open: a new daemon finds it on the same path.
  auto second = daemon(path, "daemon2.out");
  ASSERT_TRUE(second->wait_output("Device: ACK")) << second->output() << sim.output();
  second->signal(SIGINT);
  EXPECT_EQ(second->wait(15), 0) << second->output();

  sim.signal(SIGTERM);
  EXPECT_EQ(sim.wait(10), 0) << sim.output();
  const std::string shown = sim.output();
  EXPECT_THAT(shown, HasSubstr("port closed by the daemon"));
  EXPECT_GE(occurrences(shown, " | mood "), 2u) << shown;
  EXPECT_THAT(shown, HasSubstr("session "));
  EXPECT_THAT(shown, HasSubstr("events: "));
  EXPECT_THAT(shown, Not(HasSubstr("check failed")));
}

TEST_F(SerialEndToEnd, VirtualDeviceSaysWhichCheckARecordFails) {
  const auto path_file = home_.path() / "pty-path";
  Child sim(TOLVO_BUILD_DIR "/tolvo-devsim", {"--path-file", path_file.string()}, {},
            home_.path() / "sim.out");
  ASSERT_TRUE(sim.started());
  ASSERT_TRUE(sim.wait_output("virtual desk device on ")) << sim.output();
  std::string path = testing::read_file(path_file);
  path.erase(path.find_last_not_of("\n") + 1);

  int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  const std::string lines =
      "{\"s\":1,\"md\":\"happy\"}\n"
      "{\"pj\":\"caf\xc3\xa9\"}\n"
      "{\"pj\":\"" +
      std::string(1000, 'x') +
      "\"}\n"
      "[1,2]\n"
      "not json\n";
  ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  ASSERT_TRUE(sim.wait_output("#5 ")) << sim.output();
  close(fd);
  sim.signal(SIGINT);
  EXPECT_EQ(sim.wait(10), 0);

  const std::string out = sim.output();
  EXPECT_THAT(out, HasSubstr("#1 (20 B) session 1% | mood happy\n"));
  EXPECT_THAT(out, HasSubstr("record #2 check failed: not ASCII: byte 0xc3 at offset 10"));
  EXPECT_THAT(out, HasSubstr("record #3 check failed: too long: 1009 bytes (limit 1000)"));
  EXPECT_THAT(out, HasSubstr("record #4 check failed: not a JSON object"));
  EXPECT_THAT(out, HasSubstr("record #5 check failed: not valid JSON"));
  EXPECT_EQ(occurrences(out, "check failed"), 4u) << out;
}

}  // namespace
}  // namespace tolvo
