#include <QDeadlineTimer>
#include <QSerialPort>
#include <QSerialPortInfo>
#include <algorithm>
#include <mutex>

#include "core/excerpt.h"
#include "platform/serial_port.h"
#include "platform/serial_port_internal.h"

namespace tolvo {
namespace {

constexpr int WAIT_SLICE_MS = 100;  // how often a blocked write looks for a stop

std::mutex g_seam_mutex;
std::function<std::vector<SerialPortInfo>()> g_enumerate;
std::function<std::unique_ptr<SerialPort>()> g_factory;

std::optional<std::string> text_or_absent(const QString& s) {
  if (s.isEmpty()) return std::nullopt;
  return s.toStdString();
}

// A pseudo-terminal has no modem lines and answers "inappropriate ioctl" (ENOTTY or EINVAL,
// which QtSerialPort reports as an unsupported operation).
class QtModemLines : public ModemLines {
 public:
  explicit QtModemLines(QSerialPort& port) : port_(port) {}

  std::optional<Result> clear_both() override { return detail::clear_both_lines(port_, error_); }

  Result clear_rts() override { return outcome(port_.setRequestToSend(false)); }
  Result clear_dtr() override { return outcome(port_.setDataTerminalReady(false)); }
  std::string error() const override { return error_; }

 private:
  // Windows drivers of such ports answer ERROR_NOT_SUPPORTED, which QtSerialPort passes on as
  // an unknown error.
  Result outcome(bool ok) {
    if (ok) return Result::DONE;
    const bool unsupported = detail::last_call_unsupported();  // read before any other call
    const bool no_lines = port_.error() == QSerialPort::UnsupportedOperationError ||
                          (unsupported && port_.error() == QSerialPort::UnknownError);
    error_ = port_.errorString().toStdString();
    port_.clearError();
    return no_lines ? Result::NO_LINES : Result::FAILED;
  }

  QSerialPort& port_;
  std::string error_;
};

// QtSerialPort does its reads and writes through the blocking waitFor… calls, so the port
// works on any Qt thread without a running event loop (the worker thread, or the main thread
// in headless mode).
class QtSerialPort : public SerialPort {
 public:
  ~QtSerialPort() override { close(); }

  void open(const std::string& path, int baud, double read_timeout) override {
    close();
    path_ = path;
    read_timeout_ms_ = static_cast<int>(read_timeout * 1000);
    port_ = std::make_unique<QSerialPort>();
    port_->setPortName(QString::fromStdString(path));
    port_->setBaudRate(baud);
    port_->setDataBits(QSerialPort::Data8);
    port_->setParity(QSerialPort::NoParity);
    port_->setStopBits(QSerialPort::OneStop);
    port_->setFlowControl(QSerialPort::NoFlowControl);
    if (!port_->open(QIODevice::ReadWrite)) {
      std::string why = port_->errorString().toStdString();
      port_.reset();
      throw SerialError("could not open port " + excerpt(path, PATH_EXCERPT_CHARS) + ": " + why);
    }
    // The modem lines can only be driven on an open descriptor. De-assert them at once: the
    // ESP32-S3 reads DTR/RTS as its reset and boot-mode lines.
    QtModemLines lines(*port_);
    try {
      drop_modem_lines(lines, path);
    } catch (const SerialError&) {
      close();
      throw;
    }
  }

  void write(std::string_view bytes) override {
    QSerialPort& p = open_port();
    p.clearError();
    qint64 n = p.write(bytes.data(), static_cast<qint64>(bytes.size()));
    if (n != static_cast<qint64>(bytes.size())) fail(p, "write failed");
  }

  void flush(double timeout, const std::function<bool()>& stopped) override {
    QSerialPort& p = open_port();
    p.clearError();
    QDeadlineTimer deadline(static_cast<qint64>(std::max(timeout, 0.0) * 1000));
    // Waits in short slices, so that a stop is seen while the device takes nothing.
    auto wait_slice = [&] {
      if (stopped && stopped()) {
        discard_output(p);
        throw SerialStopped("write stopped");
      }
      if (deadline.hasExpired()) {
        discard_output(p);
        throw SerialError("write timed out — the device is not reading");
      }
      return static_cast<int>(std::min<qint64>(deadline.remainingTime(), WAIT_SLICE_MS));
    };
    while (p.bytesToWrite() > 0) {
      if (!p.waitForBytesWritten(wait_slice())) {
        if (p.error() != QSerialPort::TimeoutError && p.error() != QSerialPort::NoError)
          fail(p, "write failed");
        p.clearError();
      }
    }
    detail::drain_output(p, wait_slice);
  }

  std::size_t bytes_waiting() override {
    QSerialPort& p = open_port();
    p.clearError();
    // Pulls whatever arrived into the port's buffer; a device that went away shows up here as
    // a read or resource error.
    if (!p.waitForReadyRead(0)) {
      auto e = p.error();
      if (e != QSerialPort::NoError && e != QSerialPort::TimeoutError) fail(p, "read failed");
    }
    p.clearError();
    return static_cast<std::size_t>(p.bytesAvailable());
  }

  std::string read(std::size_t n) override {
    QSerialPort& p = open_port();
    std::string out;
    while (out.size() < n) {
      if (p.bytesAvailable() == 0) {
        p.clearError();
        if (!p.waitForReadyRead(read_timeout_ms_)) {
          if (p.error() == QSerialPort::TimeoutError) break;
          fail(p, "read failed");
        }
      }
      QByteArray chunk = p.read(static_cast<qint64>(n - out.size()));
      out.append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
    }
    p.clearError();
    return out;
  }

  bool is_open() const override { return port_ && port_->isOpen(); }

  void close() override {
    if (port_) {
      port_->close();
      port_.reset();
    }
  }

 private:
  QSerialPort& open_port() {
    if (!is_open())
      throw SerialError("port " + excerpt(path_, PATH_EXCERPT_CHARS) + " is not open");
    return *port_;
  }

  // Drops what has not gone out yet, so that closing the port does not wait for it either.
  static void discard_output(QSerialPort& p) {
    p.clear(QSerialPort::Output);
    p.clearError();
  }

  [[noreturn]] void fail(QSerialPort& p, const char* what) {
    QString why = p.errorString();
    throw SerialError(why.isEmpty() ? std::string(what) : why.toStdString());
  }

  std::unique_ptr<QSerialPort> port_;
  std::string path_;
  int read_timeout_ms_ = 1000;
};

std::vector<SerialPortInfo> qt_ports() {
  std::vector<SerialPortInfo> out;
  for (const QSerialPortInfo& info : QSerialPortInfo::availablePorts()) {
    SerialPortInfo p;
    p.device = detail::device_name(info);
    if (info.hasVendorIdentifier()) p.vid = info.vendorIdentifier();
    if (info.hasProductIdentifier()) p.pid = info.productIdentifier();
    p.description = text_or_absent(info.description());
    p.manufacturer = text_or_absent(info.manufacturer());
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

void drop_modem_lines(ModemLines& lines, const std::string& path) {
  using Result = ModemLines::Result;
  auto check = [&](Result r, const char* what) {
    if (r == Result::FAILED)
      throw SerialError("could not set " + std::string(what) + " on " +
                        excerpt(path, PATH_EXCERPT_CHARS) + ": " + lines.error());
  };
  if (std::optional<Result> both = lines.clear_both()) {
    check(*both, "DTR and RTS");
    return;
  }
  // RTS first: DTR low with RTS high is the reset state, RTS low with DTR high is harmless.
  check(lines.clear_rts(), "RTS");
  check(lines.clear_dtr(), "DTR");
}

std::vector<SerialPortInfo> list_serial_ports() {
  std::function<std::vector<SerialPortInfo>()> enumerate;
  {
    std::lock_guard<std::mutex> lock(g_seam_mutex);
    enumerate = g_enumerate;
  }
  return enumerate ? enumerate() : qt_ports();
}

std::unique_ptr<SerialPort> make_serial_port() {
  std::function<std::unique_ptr<SerialPort>()> factory;
  {
    std::lock_guard<std::mutex> lock(g_seam_mutex);
    factory = g_factory;
  }
  if (factory) return factory();
  return std::make_unique<QtSerialPort>();
}

void set_serial_enumerator_for_testing(std::function<std::vector<SerialPortInfo>()> enumerate) {
  std::lock_guard<std::mutex> lock(g_seam_mutex);
  g_enumerate = std::move(enumerate);
}

void set_serial_port_factory_for_testing(std::function<std::unique_ptr<SerialPort>()> factory) {
  std::lock_guard<std::mutex> lock(g_seam_mutex);
  g_factory = std::move(factory);
}

}  // namespace tolvo
