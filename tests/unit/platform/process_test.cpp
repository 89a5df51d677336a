#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <filesystem>
#include <thread>

#include "core/events.h"
#include "platform/process.h"
#include "platform/stop_signals.h"
#include "temp_env.h"

namespace tolvo {
namespace {

class ProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static int argc = 1;
    static char arg0[] = "test";
    static char* argv[] = {arg0, nullptr};
    if (!QCoreApplication::instance()) app = new QCoreApplication(argc, argv);
  }
  static inline QCoreApplication* app = nullptr;
};

// Whether the process whose id (as a shell prints it) is `pid` is gone within a few seconds. A
// killed helper is reaped by whoever inherited it a moment later; until then it shows as a
// zombie, which has an empty command line.
bool ends_soon(const std::string& pid) {
  const std::string proc = "/proc/" + std::string(pid, 0, pid.find('\n'));
  auto gone = [&] {
    return !std::filesystem::exists(proc + "/cmdline") ||
           testing::read_file(proc + "/cmdline").empty();
  };
  for (int i = 0; i < 250 && !gone(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return gone();
}

TEST_F(ProcessTest, FeedsStandardInputAndCollectsBothOutputs) {
  ProcessResult r = process_runner().run("sh", {"-c", "cat; echo oops >&2; exit 3"},
                                         std::string("in\0put", 6), 10);
  ASSERT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, std::string("in\0put", 6));
  EXPECT_EQ(r.err, "oops\n");
}

TEST_F(ProcessTest, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  ProcessResult r = process_runner().run("printf", {"%s|", "a b", "$HOME", ";rm -rf"}, "", 10);
  ASSERT_TRUE(r.started);
  EXPECT_EQ(r.out, "a b|$HOME|;rm -rf|");
}

TEST_F(ProcessTest, LargeOutputDoesNotBlock) {
  ProcessResult r = process_runner().run("head", {"-c", "3000000", "/dev/zero"}, "", 20);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), 3000000u);
}

TEST_F(ProcessTest, KilledAtTheTimeOut) {
  ProcessResult r = process_runner().run("sleep", {"30"}, "", 0.3);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
}

TEST_F(ProcessTest, HelpersOfAProgramKilledAtTheTimeOutGoWithIt) {
  testing::TempDir dir;
  const std::string pid_file = dir.str() + "/helper";
  // Like an ssh whose ProxyCommand hangs: the program waits on a helper that never ends.
  ProcessResult r =
      process_runner().run("sh", {"-c", "sleep 300 & echo $! > " + pid_file + "; wait"}, "", 0.5);
  EXPECT_TRUE(r.timed_out);
  const std::string helper = testing::read_file(pid_file);
  ASSERT_FALSE(helper.empty());
  EXPECT_TRUE(ends_soon(helper)) << "the helper " << helper << " outlived the time-out";
}

// Output without end is cut at the caps: standard output ends the program, of standard error
// only the end is kept (its last line explains a failure).
TEST_F(ProcessTest, OutputIsHeldWithinItsLimits) {
  constexpr std::size_t OUT_CAP = 1 << 20;
  constexpr std::size_t ERR_TAIL = 4096;
  struct Case {
    const char* name;
    const char* script;
    double timeout;
    bool too_large, timed_out;
    int exit_code;
    std::string err_end;  // how standard error ends
  } cases[] = {
      {"endless output", "cat /dev/zero", 120, true, false, -1, ""},
      {"output just within the cap", "head -c 1048576 /dev/zero", 120, false, false, 0, ""},
      {"endless errors", "yes 'debug1: chatter' >&2", 1, false, true, -1, ""},
      {"errors, then a last line", "head -c 20000000 /dev/zero >&2; echo denied >&2; exit 4", 120,
       false, false, 4, std::string("\0\0denied\n", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult r = process_runner().run("sh", {"-c", c.script}, "", c.timeout,
                                           OutputLimits{OUT_CAP, ERR_TAIL});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.too_large, c.too_large);
    EXPECT_EQ(r.timed_out, c.timed_out);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_LE(r.out.size(), OUT_CAP);
    EXPECT_LE(r.err.size(), ERR_TAIL);
    EXPECT_THAT(r.err, ::testing::EndsWith(c.err_end));
  }
}

// A stop kills a running program with its helpers at once, instead of its time-out (far longer
// than the test may run), and no program starts after it.
TEST_F(ProcessTest, AStopKillsTheProgramAndItsHelpers) {
  testing::TempDir dir;
  const std::string pid_file = dir.str() + "/helper";
  Event stop;
  watch_stop_event(&stop);
  std::thread stopper([&] {
    for (int i = 0; i < 3000 && testing::read_file(pid_file).empty(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop.set();  // while the program waits on its helper
  });
  ProcessResult r =
      process_runner().run("sh", {"-c", "sleep 3600 & echo $! > " + pid_file + "; wait"}, "", 3600);
  stopper.join();
  ProcessResult after = process_runner().run("true", {}, "", 10);
  watch_stop_event(nullptr);

  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(r.timed_out);
  EXPECT_FALSE(after.started);
  EXPECT_TRUE(after.stopped);
  const std::string helper = testing::read_file(pid_file);
  EXPECT_TRUE(ends_soon(helper)) << "the helper " << helper << " outlived the stop";
}

TEST_F(ProcessTest, AMissingProgramIsReportedAsNotStarted) {
  ProcessResult r = process_runner().run("tolvo-no-such-program", {}, "", 5);
  EXPECT_FALSE(r.started);
  EXPECT_FALSE(r.start_error.empty());
}

}  // namespace
}  // namespace tolvo
