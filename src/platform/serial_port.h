#pragma once

// The serial-port seam: port enumeration and one port object, implemented on QtSerialPort.
// Tests replace the enumeration (to describe attached boards) and the port factory (to inject
// failures); real I/O in tests goes through pseudo-terminals, which QtSerialPort opens.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/stopped.h"

namespace tolvo {

// One port as the enumeration describes it.
struct SerialPortInfo {
  std::string device;                      // "/dev/ttyACM0", "COM3"
  std::optional<int> vid;                  // USB vendor id; absent for non-USB ports
  std::optional<int> pid;                  // USB product id
  std::optional<std::string> description;  // either text may be absent
  std::optional<std::string> manufacturer;
};

// A failure of the port or of the operating system beneath it: no such port, port busy,
// access denied, an I/O error, a device that went away.
class SerialError : public std::runtime_error, public TransportFailure {
 public:
  using std::runtime_error::runtime_error;
};

// A wait for the port that a stop cut short; no failure of the port.
class SerialStopped : public std::runtime_error, public Stopped {
 public:
  using std::runtime_error::runtime_error;
};

// One serial port, owned by the thread that created it. Every failure is a SerialError.
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Opens `path` at `baud`: 8 data bits, no parity, one stop bit, no flow control of any kind,
  // DTR and RTS de-asserted. `read_timeout` (seconds) bounds read().
  virtual void open(const std::string& path, int baud, double read_timeout) = 0;
  virtual void write(std::string_view bytes) = 0;
  // Returns once the written bytes have left the output buffer. A device that stops taking data
  // would hold this forever, so it fails once `timeout` seconds have passed, and throws
  // SerialStopped as soon as `stopped` (looked at several times a second) turns true; either
  // way the bytes still waiting to go are dropped.
  virtual void flush(double timeout, const std::function<bool()>& stopped) = 0;
  // Bytes received and not read yet; fails when the device went away.
  virtual std::size_t bytes_waiting() = 0;
  // Up to `n` bytes, waiting at most the read time-out for them.
  virtual std::string read(std::size_t n) = 0;
  virtual bool is_open() const = 0;
  virtual void close() = 0;
};

// The modem-control lines of an open port, as the platform drives them. The system raises DTR
// and RTS when it opens a port; the open takes them down again through this.
class ModemLines {
 public:
  enum class Result { DONE, NO_LINES, FAILED };
  virtual ~ModemLines() = default;
  // Clears DTR and RTS in one call; nullopt where the platform has no such call.
  virtual std::optional<Result> clear_both() = 0;
  virtual Result clear_rts() = 0;
  virtual Result clear_dtr() = 0;
  // Why the last call failed.
  virtual std::string error() const = 0;
};

// Takes DTR and RTS from raised to low without ever holding DTR low with RTS high: the
// ESP32-S3's USB serial controller keeps the chip in reset in that state (flashing tools reset
// the board that way), so passing through it would restart the desk on every connect. A
// device without modem lines (a pseudo-terminal) is no fault; any other failure is a
// SerialError, and a line that could not be cleared leaves the other one as it is.
void drop_modem_lines(ModemLines& lines, const std::string& path);

// The ports attached now, in the platform's order.
std::vector<SerialPortInfo> list_serial_ports();

// A new port object, not open yet.
std::unique_ptr<SerialPort> make_serial_port();

// Test seams; an empty function restores the platform's own.
void set_serial_enumerator_for_testing(std::function<std::vector<SerialPortInfo>()> enumerate);
void set_serial_port_factory_for_testing(std::function<std::unique_ptr<SerialPort>()> factory);

}  // namespace tolvo
