// The built programs end to end: tolvo-daemon in demo mode on a pseudo-terminal, and
// tolvo-daemon together with the virtual desk device tolvo-devsim.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "child_process.h"
#include "core/json.h"
#include "pty_peer.h"
#include "temp_env.h"

namespace tolvo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::PtyPeer;
using testing::TempDir;

// Runs the programs as child processes and judges them by what they print, what crosses the serial
// line and how they exit. The fixture gives each test a temporary home with its own settings and
// starts the daemon on a given port. The other end of that port is a PtyPeer held by the test or
// the device program, and in the last test the test itself writes to the device. Each test waits
// for a record or a line of output before it sends a signal, and takes the final output after the
// process has ended.
const std::string kDaemon = TOLVO_BUILD_DIR "/tolvo-daemon";
const std::string kDevsim = TOLVO_BUILD_DIR "/tolvo-devsim";

// The search resumes one character after each match, so overlapping matches count too: "aa" occurs
// twice in "aaa".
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

  // Tests that leave stdout_fd at -1 read the log through out(); the pipe test passes its own
  // descriptor and reads the log from there.
  std::unique_ptr<ChildProcess> daemon(const std::string& port, int stdout_fd = -1) {
    return std::make_unique<ChildProcess>(
        kDaemon, std::vector<std::string>{"--demo", "--headless", "--serial", port},
        std::map<std::string, std::optional<std::string>>{
            {"HOME", home_.str()}, {"XDG_CONFIG_HOME", (home_.path() / "config").string()}},
        stdout_fd);
  }

  // Belongs to the fixture, so the folder outlives the processes, which are locals of the test
  // bodies.
  TempDir home_;
};

TEST_F(SerialEndToEnd, DemoDaemonFeedsAPseudoTerminalAndStopsOnInterrupt) {
  PtyPeer peer;
  auto d = daemon(peer.path());

  std::string line;
  ASSERT_TRUE(peer.read_line(line, 30)) << d->out();
  // Taken as unsigned because a byte such as 0xc3 is negative in a signed char and would pass the
  // comparison.
  for (unsigned char ch : line) ASSERT_LT(ch, 0x80);
  const Json record = Json::parse(line);
  ASSERT_TRUE(record.is_object());
  // Sorted keys would put "evts" first, so this relies on Json keeping the order of the text.
  EXPECT_EQ(record.begin().key(), "s");
  EXPECT_EQ(record["st"], "active");
  EXPECT_TRUE(record["evts"].is_array());

  // An answer waits in the daemon's input until the next record goes out with it.
  peer.write("hello from the desk\n");
  // Overwrites the first record; the "Sending: " check at the end looks for this second one.
  ASSERT_TRUE(peer.read_line(line, 30)) << d->out();
  EXPECT_TRUE(d->wait_for_output("Device: hello from the desk", 30s)) << d->out();

  d->signal(SIGINT);
  EXPECT_EQ(d->wait(15s), 0) << d->out();
  EXPECT_TRUE(peer.slave_closed());  // the port was closed on the way out

  const std::string out = d->out();
  EXPECT_THAT(out, HasSubstr("] === Tolvo daemon ===\n"));
  EXPECT_THAT(out, HasSubstr("] DEMO MODE — sending fake data\n"));
  EXPECT_THAT(out, HasSubstr("] Transport: USB serial (" + peer.path() + ")\n"));
  EXPECT_THAT(out, HasSubstr("] Serial open: " + peer.path() + "\n"));
  EXPECT_THAT(out, HasSubstr("] Sending: " + line + "\n"));
}

// `tolvo-daemon | head`: the reader of the log goes away after the first lines, and every line
// logged after that meets a closed pipe.
TEST_F(SerialEndToEnd, ALogReaderThatGoesAwayEndsNeitherTheDaemonNorItsRecords) {
  int out[2];
  // Close-on-exec keeps the read end out of the daemon. If it inherited a copy, closing ours would
  // still leave the pipe with a reader.
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  PtyPeer peer;
  auto d = daemon(peer.path(), out[1]);
  // With our copy of the write end gone, a daemon that dies early gives end of file here instead
  // of a poll that runs out its 30 seconds.
  close(out[1]);
  std::string head;
  // A read may stop in the middle of the banner, so the pieces are joined before searching. A
  // timeout or end of file leaves the loop, and the assertion below reports it.
  while (head.find("=== Tolvo daemon ===\n") == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) break;
    char buf[512];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  ASSERT_THAT(head, HasSubstr("=== Tolvo daemon ===\n")) << d->err();

  // Each record is logged as it goes out; the device gets the next ones all the same.
  std::string line;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(peer.read_line(line, 30))
        << "record " << i << "; status " << d->wait(0ms).value_or(-1) << "; " << d->err();
    EXPECT_EQ(Json::parse(line).begin().key(), "s");
  }
  // A zero wait only polls: no status means the daemon is still running.
  EXPECT_EQ(d->wait(0ms), std::nullopt);

  d->signal(SIGINT);
  EXPECT_EQ(d->wait(15s), 0) << d->err();
  // Writing to a pipe without a reader raises SIGPIPE, which kills a process by default.
  EXPECT_FALSE(d->exited_by_signal());
  EXPECT_TRUE(peer.slave_closed());
}

TEST_F(SerialEndToEnd, VirtualDeviceAnswersAndOutlivesTheDaemonReopeningThePort) {
  const auto path_file = home_.path() / "pty-path";
  ChildProcess sim(kDevsim, {"--path-file", path_file.string(), "--reply", "ACK"});
  ASSERT_TRUE(sim.wait_for_output("virtual desk device on ", 30s)) << sim.out();
  std::string path = testing::read_file(path_file);
  ASSERT_FALSE(path.empty());
  // Cuts trailing newlines: in "/dev/pts/5\n" the last other character is at 9, so erasing starts
  // at 10. With newlines alone, npos + 1 wraps to 0 and everything goes.
  path.erase(path.find_last_not_of("\n") + 1);
  EXPECT_EQ(sim.out().substr(0, path.size() + 1), path + "\n");  // path first, on its own line

  auto first = daemon(path);
  ASSERT_TRUE(first->wait_for_output("Device: ACK", 30s)) << first->out() << sim.out();
  ASSERT_TRUE(sim.wait_for_output("#1 (", 30s)) << sim.out();
  first->signal(SIGTERM);
  // Waiting for the exit ensures the first daemon has let go of the port before the second opens
  // it.
  EXPECT_EQ(first->wait(15s), 0) << first->out();

  // The device keeps its end open: a new daemon finds it on the same path.
  auto second = daemon(path);
  ASSERT_TRUE(second->wait_for_output("Device: ACK", 30s)) << second->out() << sim.out();
  second->signal(SIGINT);
  EXPECT_EQ(second->wait(15s), 0) << second->out();

  sim.signal(SIGTERM);
  EXPECT_EQ(sim.wait(10s), 0) << sim.out();
  const std::string shown = sim.out();
  EXPECT_THAT(shown, HasSubstr("port closed by the daemon"));
  EXPECT_GE(occurrences(shown, " | mood "), 2u) << shown;
  EXPECT_THAT(shown, HasSubstr("session "));
  EXPECT_THAT(shown, HasSubstr("events: "));
  EXPECT_THAT(shown, Not(HasSubstr("check failed")));
}

TEST_F(SerialEndToEnd, VirtualDeviceSaysWhichCheckARecordFails) {
  const auto path_file = home_.path() / "pty-path";
  ChildProcess sim(kDevsim, {"--path-file", path_file.string()});
  ASSERT_TRUE(sim.wait_for_output("virtual desk device on ", 30s)) << sim.out();
  std::string path = testing::read_file(path_file);
  path.erase(path.find_last_not_of("\n") + 1);

  // O_NOCTTY keeps the terminal from becoming the test's controlling terminal.
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  // One good record, then four that each fail a different check. The first is 20 bytes; in the
  // second, {"pj":"caf takes offsets 0 to 9, so 0xc3 is at 10; the third is 7 + 1000 + 2 = 1009
  // bytes.
  const std::string lines =
      "{\"s\":1,\"md\":\"happy\"}\n"
      "{\"pj\":\"caf\xc3\xa9\"}\n"
      "{\"pj\":\"" +
      std::string(1000, 'x') +
      "\"}\n"
      "[1,2]\n"
      "not json\n";
  ASSERT_EQ(write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
  // The last record must be reported before the port closes and the device is stopped, or the
  // checks below could miss it.
  ASSERT_TRUE(sim.wait_for_output("#5 ", 30s)) << sim.out();
  close(fd);
  sim.signal(SIGINT);
  EXPECT_EQ(sim.wait(10s), 0);

  const std::string out = sim.out();
  EXPECT_THAT(out, HasSubstr("#1 (20 B) session 1% | mood happy\n"));
  EXPECT_THAT(out, HasSubstr("record #2 check failed: not ASCII: byte 0xc3 at offset 10"));
  EXPECT_THAT(out, HasSubstr("record #3 check failed: too long: 1009 bytes (limit 1000)"));
  EXPECT_THAT(out, HasSubstr("record #4 check failed: not a JSON object"));
  EXPECT_THAT(out, HasSubstr("record #5 check failed: not valid JSON"));
  // Exactly four, so the good record raised no complaint and no bad one was reported twice.
  EXPECT_EQ(occurrences(out, "check failed"), 4u) << out;
}

}  // namespace
}  // namespace tolvo
