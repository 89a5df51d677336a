// The QtSerialPort implementation of the port seam, against a real pseudo-terminal.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/serial_port.h"
#include "pty_peer.h"

namespace tolvo {
namespace {

using testing::PtyPeer;

// The daemon runs the link on a QThread (or the main thread of a Qt application); so do these.
void on_qt_thread(const std::function<void()>& fn) {
  static int argc = 1;
  static char arg0[] = "serial_port_test";
  static char* argv[] = {arg0, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  std::unique_ptr<QThread> t(QThread::create(fn));
  t->start();
  t->wait();
}

std::size_t wait_for_bytes(SerialPort& port, std::size_t want) {
  std::size_t n = 0;
  for (int i = 0; i < 500 && (n = port.bytes_waiting()) < want; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return n;
}

TEST(QtSerialPort, OpensAPseudoTerminalWithoutModemLinesAndMovesBytesBothWays) {
  PtyPeer peer;
  on_qt_thread([&] {
    auto port = make_serial_port();
    // A pseudo-terminal refuses DTR/RTS as an inappropriate ioctl; that must not fail the open.
    ASSERT_NO_THROW(port->open(peer.path(), 115200, 0.2));
    EXPECT_TRUE(port->is_open());

    port->write("hello ");
    port->write("device\n");
    port->flush(5, {});
    std::string line;
    ASSERT_TRUE(peer.read_line(line, 5));
    EXPECT_EQ(line, "hello device");

    peer.write("pong\xff\n");
    ASSERT_EQ(wait_for_bytes(*port, 6), 6u);
    EXPECT_EQ(port->read(6), "pong\xff\n");
    EXPECT_EQ(port->bytes_waiting(), 0u);

    peer.write("x");
    wait_for_bytes(*port, 1);
    EXPECT_EQ(port->read(4), "x");  // only what came within the read time-out

    port->close();
    EXPECT_FALSE(port->is_open());
  });
  EXPECT_TRUE(peer.slave_closed());
}

TEST(QtSerialPort, DeviceThatWentAwayFailsTheByteCountProbe) {
  PtyPeer peer;
  on_qt_thread([&] {
    auto port = make_serial_port();
    port->open(peer.path(), 115200, 1.0);
    EXPECT_EQ(port->bytes_waiting(), 0u);
    peer.close_master();
    EXPECT_THROW(port->bytes_waiting(), SerialError);
  });
}

// A device that takes no data: the flush ends at its time-out, or at once when a stop comes,
// and in both cases the port can be closed without waiting for the bytes that did not go.
TEST(QtSerialPort, FlushToADeviceThatTakesNothingEndsAtItsTimeOutOrAtAStop) {
  struct Case {
    const char* name;
    double timeout;
    bool stop;
  };
  for (const Case& c : {Case{"time-out", 0.3, false}, Case{"stop", 120, true}}) {
    SCOPED_TRACE(c.name);
    PtyPeer peer;
    peer.stop_reading();
    on_qt_thread([&] {
      auto port = make_serial_port();
      port->open(peer.path(), 115200, 1.0);
      peer.stop_reading();
      std::atomic<int> looks{0};
      // The stop comes while the flush already waits.
      auto stopped = [&] { return c.stop && ++looks > 3; };
      port->write(std::string(48, 'a'));
      try {
        port->flush(c.timeout, stopped);
        ADD_FAILURE() << "the flush returned";
      } catch (const SerialStopped&) {
        EXPECT_TRUE(c.stop);
      } catch (const SerialError& e) {
        EXPECT_FALSE(c.stop);
        EXPECT_EQ(std::string(e.what()), "write timed out — the device is not reading");
      }
      port->close();
      EXPECT_FALSE(port->is_open());
    });
  }
}

// Lines that start raised, as the system leaves them after opening a port, and remember every
// state they pass through.
class FakeModemLines : public ModemLines {
 public:
  struct Lines {
    bool dtr = true, rts = true;
    bool operator==(const Lines&) const = default;
    friend void PrintTo(const Lines& l, std::ostream* os) {
      *os << "DTR " << (l.dtr ? "high" : "low") << " RTS " << (l.rts ? "high" : "low");
    }
  };

  std::optional<Result> both;  // nullopt: the platform has no call for both lines
  Result rts_result = Result::DONE, dtr_result = Result::DONE;
  std::vector<Lines> states{Lines{}};  // every state the lines were in, in order
  std::vector<std::string> calls;

  std::optional<Result> clear_both() override {
    calls.push_back("both");
    if (both == Result::DONE) set(false, false);
    return both;
  }
  Result clear_rts() override {
    calls.push_back("rts");
    if (rts_result == Result::DONE) set(states.back().dtr, false);
    return rts_result;
  }
  Result clear_dtr() override {
    calls.push_back("dtr");
    if (dtr_result == Result::DONE) set(false, states.back().rts);
    return dtr_result;
  }
  std::string error() const override { return "Input/output error"; }

 private:
  void set(bool dtr, bool rts) { states.push_back({dtr, rts}); }
};

TEST(ModemLines, OpeningNeverHoldsDtrLowWithRtsHigh) {
  using R = ModemLines::Result;
  using Lines = FakeModemLines::Lines;
  const Lines up{true, true}, rts_down{true, false}, down{false, false};
  struct Case {
    const char* name;
    std::optional<R> both;
    R rts, dtr;
    std::vector<std::string> calls;
    std::vector<Lines> states;
    std::string error;  // empty: the lines are down and the open goes on
  };
  const std::vector<Case> cases = {
      {"one call for both lines", R::DONE, R::DONE, R::DONE, {"both"}, {up, down}, ""},
      {"line by line",
       std::nullopt,
       R::DONE,
       R::DONE,
       {"both", "rts", "dtr"},
       {up, rts_down, down},
       ""},
      // A pseudo-terminal: no lines to drive, and no fault.
      {"no lines, one call", R::NO_LINES, R::DONE, R::DONE, {"both"}, {up}, ""},
      {"no lines, line by line",
       std::nullopt,
       R::NO_LINES,
       R::NO_LINES,
       {"both", "rts", "dtr"},
       {up},
       ""},
      {"both lines fail",
       R::FAILED,
       R::DONE,
       R::DONE,
       {"both"},
       {up},
       "could not set DTR and RTS on /dev/ttyACM0: Input/output error"},
      // DTR stays up while RTS is: dropping it alone would hold the board in reset.
      {"RTS fails",
       std::nullopt,
       R::FAILED,
       R::DONE,
       {"both", "rts"},
       {up},
       "could not set RTS on /dev/ttyACM0: Input/output error"},
      {"DTR fails",
       std::nullopt,
       R::DONE,
       R::FAILED,
       {"both", "rts", "dtr"},
       {up, rts_down},
       "could not set DTR on /dev/ttyACM0: Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModemLines lines;
    lines.both = c.both;
    lines.rts_result = c.rts;
    lines.dtr_result = c.dtr;
    std::string error;
    try {
      drop_modem_lines(lines, "/dev/ttyACM0");
    } catch (const SerialError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(lines.calls, c.calls);
    EXPECT_EQ(lines.states, c.states);
    for (const Lines& l : lines.states) EXPECT_FALSE(!l.dtr && l.rts) << "the reset state";
  }
}

TEST(QtSerialPort, OpenFailuresAreSerialErrors) {
  PtyPeer peer;
  on_qt_thread([&] {
    auto missing = make_serial_port();
    try {
      missing->open("/nonexistent/ttyTolvo", 115200, 1.0);
      ADD_FAILURE() << "open of a missing port succeeded";
    } catch (const SerialError& e) {
      EXPECT_EQ(std::string(e.what()),
                "could not open port /nonexistent/ttyTolvo: No such file or directory");
    }
    EXPECT_FALSE(missing->is_open());

    auto first = make_serial_port();
    first->open(peer.path(), 115200, 1.0);
    auto second = make_serial_port();
    EXPECT_THROW(second->open(peer.path(), 115200, 1.0), SerialError);  // busy
    EXPECT_THROW(second->write("x"), SerialError);                      // never opened
  });
}

}  // namespace
}  // namespace tolvo
