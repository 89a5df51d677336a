#include <sys/ioctl.h>
#include <termios.h>

#include <QSerialPort>
#include <QSerialPortInfo>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/serial_port_internal.h"

namespace tolvo::detail {

namespace {

constexpr int DRAIN_POLL_MS = 10;

}  // namespace

// ENOTTY or EINVAL: a port without modem lines (a pseudo-terminal).
std::optional<ModemLines::Result> clear_both_lines(QSerialPort& port, std::string& error) {
  int bits = TIOCM_DTR | TIOCM_RTS;
  if (::ioctl(static_cast<int>(port.handle()), TIOCMBIC, &bits) == 0)
    return ModemLines::Result::DONE;
  if (errno == ENOTTY || errno == EINVAL) return ModemLines::Result::NO_LINES;
  error = std::strerror(errno);
  return ModemLines::Result::FAILED;
}

bool last_call_unsupported() {
  return false;
}

// tcdrain() has no time-out of its own: it runs only once the driver's queue is empty.
void drain_output(QSerialPort& port, const std::function<int()>& wait_slice) {
  const int fd = static_cast<int>(port.handle());
  int queued = 0;
  while (ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0) {
    QThread::msleep(static_cast<unsigned long>(std::min(wait_slice(), DRAIN_POLL_MS)));
  }
  if (tcdrain(fd) != 0 && errno != ENOTTY && errno != EINVAL) {
    throw SerialError(std::string("drain failed: ") + std::strerror(errno));
  }
}

std::string device_name(const QSerialPortInfo& info) {
  return info.systemLocation().toStdString();  // "/dev/ttyACM0"
}

}  // namespace tolvo::detail
