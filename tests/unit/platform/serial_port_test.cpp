// The QtSerialPort implementation of the port seam, against a real pseudo-terminal.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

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
